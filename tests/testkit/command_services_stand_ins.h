// Executor services for the tests, benchmarks and fuzzers that run commands
// without a served program: every service the commands call, made over the
// command runtime they run with (its registry, egress and locale), the
// blocking pool and the database, and none of them reaching links, a share
// store or a process entry. A test replaces the service it examines.
// Header only; what it builds is as thread-safe as the services themselves.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_executor.h"
#include "features/command/command_services.h"
#include "features/command/handler_services.h"
#include "features/command/linked_message_context.h"
#include "features/command/linked_servers_port.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_services.h"
#include "features/channels/force_enter.h"
#include "features/login/login_services.h"
#include "features/login/login_unregistered_records.h"
#include "features/messaging/private_message_services.h"
#include "features/command/brokering_context.h"
#include "features/search/linked_share_service.h"
#include "features/server_admin/statistics_sources.h"
#include "features/sharing/share_step.h"
#include "features/sharing/share_sweep.h"
#include "observability/activity.h"
#include "features/transfer/p2p_transfer.h"
#include "links/store/linked_servers.h"
#include "persistence/accounts/filename_blocklist.h"
#include "persistence/main_database.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "settings/store/legacy_config_vars.h"
#include "testkit/plain_guild_port.h"

namespace brellix::testing {

// No user of a linked server is reachable.
class NoRemoteUsers final : public features::RemoteUserDelivery {
 public:
  runtime::Awaitable<bool> deliver_to_remote_user(std::string, std::uint16_t, std::string) override {
    co_return false;
  }
};

// A share step with no share store behind it (no share runtime, totals or
// hash finder: the share feature is unavailable), the empty filename rules
// over `database`, fresh sweep tables and activity counters, and no pool.
inline features::ShareStepServices stand_in_share_step_services(const persistence::MainDatabase& database) {
  return features::ShareStepServices{
      .gate = {},
      .hash_starter = std::nullopt,
      .entry = {},
      .share_runtime = std::nullopt,
      .filename_rules =
          std::make_shared<const persistence::FilenameBlockList>(persistence::empty_filename_block_list(database)),
      .keep_blocked_low_levels = false,
      .keep_blocked_high_levels = false,
      .share_tracking = std::make_shared<features::ShareTrackingTables>(),
      .activity = std::make_shared<observability::ActivityCounters>(),
      .linked_queries = {},
      .share_totals = std::nullopt,
  };
}

inline features::CommandServices stand_in_command_services(const features::CommandRuntime& runtime,
                                                           runtime::BlockingPool& pool,
                                                           const persistence::MainDatabase& database) {
  features::BrokeringContext brokering{.guild = brellix::testing::plain_guild_port()};
  brokering.registry = runtime.registry;
  brokering.egress = runtime.egress;
  brokering.pool = &pool;
  brokering.locale = runtime.locale;
  brokering.max_payload = runtime.max_payload;
  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = database;
  features::StatisticsSourceParts statistics;
  statistics.pool = &pool;
  return features::CommandServices{
      .share_step = std::make_shared<const features::ShareStepServices>(stand_in_share_step_services(database)),
      .brokering = std::make_shared<const features::BrokeringContext>(std::move(brokering)),
      .transfer_gates = std::make_shared<const features::TransferGates>(),
      .force_enter = std::make_shared<const features::ForceEnterState>(),
      .share_totals = std::nullopt,
      .statistics = std::make_shared<features::ServerStatisticsSources>(std::move(statistics)),
      .legacy_config = std::shared_ptr<const settings::LegacyConfigContext>(std::move(legacy)),
      .blocking_pool = pool,
      .process = std::nullopt,
      .max_ignore_list_entries = std::make_shared<const std::atomic<std::uint16_t>>(32),
      .filename_rules = std::make_shared<const persistence::FilenameBlockList>(
          persistence::empty_filename_block_list(database)),
      .max_hotlist_entries = std::make_shared<const std::atomic<std::uint16_t>>(32),
      .private_messages = std::make_shared<features::PrivateMessageServices>(features::clone_command_runtime(runtime),
                                                                             features::PrivateMessageServiceParts{}),
      .remote_users = std::make_shared<NoRemoteUsers>(),
      .links = std::make_shared<features::LinkedServersPort>(),
      .linked_servers =
          std::make_shared<const links::LinkedServerRepository>(links::LinkedServerRepository{database, nullptr}),
      .start_time = 0,
  };
}

// A force-enter task that ends each settling as it is handed over, without
// waiting for shares or joining any channel (a join held meanwhile is
// dropped).
class SettlingEndsAtOnce final : public features::ForceEnterLoginTasks {
 public:
  void spawn_force_enter_login_task(std::shared_ptr<const features::CommandRuntime>, registry::SessionKey,
                                    features::DeadlineHandle settling, registry::OpenFlag) override {
    if (auto deadlines = settling.deadlines->lock()) (*deadlines)->erase(settling.key);
  }
};

// What a login hands on when no served program is there to take it: a
// refused unregistered login leaves no record and tells nobody (its notice
// goes to a registry of its own, where no operator is logged in), no linked
// server takes a redirect, and a settling ends as it is handed over.
inline features::LoginReach stand_in_login_reach() {
  return features::LoginReach{
      .unregistered_records =
          std::make_shared<features::UnregisteredLoginRecords>(
              std::make_shared<registry::UnregisteredNoticeService>(nullptr, registry::SessionRegistry::create(),
                                                                    settings::ProtocolLocale::En, 8192),
              features::LoginObservationHub{}),
      .linked_servers = std::make_shared<features::LinkedServersPort>(),
      .force_enter_tasks = std::make_shared<SettlingEndsAtOnce>(),
  };
}

// Channel services over `channels` and the runtime's registry, with the
// blocking pool the tests run, the remote-user table the runtime's egress
// delivers to (a fresh one without an egress), handlers without a guild or a
// clock and every switch off.
// The channel services over `lists`, `registry` and `remote_users`, with no
// pending invitation, the listing of every channel closed to users and the
// handlers' clock `clock` (none: the handlers go without one).
inline features::ChannelServices channel_services_over(channels::ChannelListContext lists, runtime::BlockingPool& pool,
                                                       std::shared_ptr<registry::SessionRegistry> registry,
                                                       std::shared_ptr<registry::RemoteUserTable> remote_users,
                                                       std::shared_ptr<const runtime::Clock> clock = nullptr) {
  auto invitations = std::make_shared<features::PendingInvitations>();
  features::ChannelHandlerParts parts;
  parts.invite.channels = lists.channel;
  parts.invite.invitations = invitations;
  parts.kick.channels = lists;
  parts.kick.pool = &pool;
  parts.entry.channels = lists;
  parts.entry.pool = &pool;
  parts.clock = std::move(clock);
  auto users = std::make_shared<const channels::ChannelUserDirectory>(std::move(registry), remote_users,
                                                                      std::make_shared<channels::OrderingLock>());
  return features::ChannelServices{
      .lists = lists,
      .pool = pool,
      .invitations = std::move(invitations),
      .remote_users = std::move(remote_users),
      .handlers = std::make_shared<features::ChannelCommandHandlers>(std::move(parts)),
      .list_all_for_users = std::make_shared<const std::atomic<bool>>(false),
      .plain_wallop_label = false,
      .users = std::move(users),
  };
}

inline features::ChannelServices stand_in_channel_services(const features::CommandRuntime& runtime,
                                                           runtime::BlockingPool& pool,
                                                           channels::ChannelListContext lists) {
  // A runtime not built yet (a fixture's placeholder) has no egress: a table of its own then.
  auto remote_users = runtime.egress ? std::shared_ptr<registry::RemoteUserTable>(runtime.egress,
                                                                                  &runtime.egress->remote_users())
                                     : registry::RemoteUserTable::create();
  return channel_services_over(std::move(lists), pool, runtime.registry, std::move(remote_users));
}

// A login side with the gate open, no stale terminal probed and no share
// session opened, handing on to the stand-ins above.
class NoLoginShares final : public features::LoginServices {
 public:
  NoLoginShares() : LoginServices(stand_in_login_reach()) {}
  std::expected<features::LoginShareSide, features::ShareOpenFailure> open_share_session(
      const registry::SessionKey&, std::string_view, const registry::PeerAddress&, const registry::OpenFlag&) override {
    return features::LoginShareSide{};
  }
  std::expected<void, std::string> release_share_session(std::shared_ptr<session_command::ShareSession>) override {
    return {};
  }
};

// The command services above, with every switch as a fresh start has it
// (the recent-address rule and self-registration off, shouting prevented),
// the channel policy's defaults, the stand-in channel services over an empty
// channel registry whose store is `database`, and `NoLoginShares`: a test
// replaces those it examines.
inline features::ExecutorServices stand_in_executor_services(const features::CommandRuntime& runtime,
                                                             runtime::BlockingPool& pool,
                                                             const persistence::MainDatabase& database) {
  channels::ChannelContext channels;
  auto policy = std::make_shared<channels::LiveChannelPolicy>(channels::ChannelRuntimePolicy{},
                                                              channels.anonymous_leech_identity);
  channels::ChannelListContext lists;
  lists.channel = channels;
  lists.store.database = database;
  lists.policy = channels::ChannelRuntimePolicyControl{database, policy};
  return features::ExecutorServices{
      .remember_recent_addresses = std::make_shared<const std::atomic<bool>>(false),
      .allow_register = std::make_shared<const std::atomic<bool>>(false),
      .channels = channels,
      .channel_policy = std::move(policy),
      .prevent_shouting = std::make_shared<const std::atomic<bool>>(true),
      .server_text = features::ServerTextServices{.links = std::make_shared<features::LinkedServersPort>(),
                                                  .alias_flag = false,
                                                  .block_allow_share = std::make_shared<const std::atomic<bool>>(false),
                                                  .block_allow_share_admins =
                                                      std::make_shared<const std::atomic<bool>>(false)},
      .commands = stand_in_command_services(runtime, pool, database),
      .channel_commands =
          std::make_shared<const features::ChannelServices>(stand_in_channel_services(runtime, pool, lists)),
      .login = std::make_shared<NoLoginShares>(),
  };
}

// The relayed-message context over `runtime` for the tests and benchmarks
// that run linked servers' messages without a served program: channel
// services over the runtime's registry and an empty channel registry whose
// store is `database`, a linked
// share query service over the runtime's registry and egress (on `clock` and
// `executor`, which outlive it), the legacy variables and an empty block list
// over `database`, no user of another linked server reachable and a link
// side that sends nothing. A test replaces the service it examines.
inline features::RelayedContext stand_in_relayed_context(features::CommandRuntime runtime, runtime::Clock& clock,
                                                         boost::asio::any_io_executor executor,
                                                         runtime::BlockingPool& pool,
                                                         const persistence::MainDatabase& database) {
  features::BrokeringContext brokering{.guild = brellix::testing::plain_guild_port()};
  brokering.registry = runtime.registry;
  brokering.egress = runtime.egress;
  brokering.pool = &pool;
  brokering.locale = runtime.locale;
  brokering.max_payload = runtime.max_payload;
  features::LinkedServing serving{.context = brokering};
  auto queries = std::make_shared<features::LinkedShareQueryService>(std::move(serving), clock, std::move(executor));
  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = database;
  channels::ChannelListContext lists;
  lists.store.database = database;
  lists.policy = channels::ChannelRuntimePolicyControl{
      database, std::make_shared<channels::LiveChannelPolicy>(channels::ChannelRuntimePolicy{},
                                                              lists.channel.anonymous_leech_identity)};
  auto channel_services =
      std::make_shared<const features::ChannelServices>(stand_in_channel_services(runtime, pool, std::move(lists)));
  return features::RelayedContext{
      .runtime = std::move(runtime),
      .channels = std::move(channel_services),
      .linked_queries = std::move(queries),
      .brokering = std::move(brokering),
      .transfer_gates = {},
      .direct_browse_admission = {},
      .guild_inviter = std::make_shared<features::GuildPort>(),
      .filename_blocks = persistence::empty_filename_block_list(database),
      .link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
          runtime::make_watch(settings::LinkSettings{}).first),
      .legacy_config = std::shared_ptr<const settings::LegacyConfigContext>(std::move(legacy)),
      .clock = clock,
      .remote_delivery = std::make_shared<NoRemoteUsers>(),
      .links = std::make_shared<features::LinkedServersPort>(),
  };
}

}  // namespace brellix::testing

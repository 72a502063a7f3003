#include "bootstrap/executor_services_wiring.h"

#include <utility>

#include "bootstrap/desktop_autostart.h"
#include "bootstrap/linked_query_wiring.h"
#include "bootstrap/transfer_gate_wiring.h"
#include "channels/channel_policy_settings.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_entry.h"
#include "features/channels/channel_services.h"
#include "features/channels/force_enter.h"
#include "features/command/command_services.h"
#include "features/login/login_services.h"
#include "features/login/login_unregistered_records.h"
#include "features/messaging/private_message_services.h"
#include "features/command/brokering_context.h"
#include "features/search/linked_search_starter.h"
#include "features/server_admin/self_restart.h"
#include "features/sharing/share_opening.h"
#include "features/sharing/share_step.h"
#include "features/sharing/share_sweep.h"
#include "features/points/share_totals.h"
#include "links/store/link_settings.h"
#include "observability/event_line.h"
#include "platform/restart_request.h"
#include "settings/store/legacy_config_vars.h"
#include "shares/share_error.h"
#include "support/shared_handle.h"

namespace brellix::bootstrap {
namespace {

class RestartControl final : public features::ProcessControl {
 public:
  RestartControl(std::shared_ptr<platform::RestartRequest> restart, std::function<void()> host_reboot,
                 runtime::BlockingPool* pool)
      : restart_(std::move(restart)), host_reboot_(std::move(host_reboot)), pool_(pool) {}
  // A restart that cannot be carried out keeps the server up; its line is
  // written here, and only a stop already under way answers false.
  bool request_restart() override {
    auto scheduled = features::schedule_self_restart(*restart_);
    if (scheduled) return true;
    if (scheduled.error() == features::SelfRestartError::AlreadyStopping) return false;
    observability::write_event_line("BRELLIX_SELF_RESTART_DEGRADED spawn-failed error={}",
                                    features::describe(scheduled.error()));
    return true;
  }
  // The reboot job blocks on the database and on the reboot command: it
  // runs on the pool, and reports its own failure.
  bool request_host_reboot() override {
    if (!host_reboot_ || pool_ == nullptr) return false;
    return pool_->submit([reboot = host_reboot_] { reboot(); });
  }

 private:
  std::shared_ptr<platform::RestartRequest> restart_;
  std::function<void()> host_reboot_;
  runtime::BlockingPool* pool_;
};

class ShareLoginServices final : public features::LoginServices {
 public:
  // `gate_closed` and `link_settings` come from the link service; `shares`
  // is absent without a share runtime; `activity` is where accepted logins
  // are counted (the statistics and the realtime view).
  ShareLoginServices(features::LoginReach reach, std::shared_ptr<features::ShareSessionOpener> shares,
                     runtime::Clock* clock, support::SharedHandle<const reachability::DetectedExternalAddress> external,
                     support::SharedHandle<const std::atomic<bool>> gate_closed,
                     support::SharedHandle<links::LinkSettingsPublisher> link_settings,
                     support::SharedHandle<observability::ActivityCounters> activity)
      : LoginServices(std::move(reach)),
        shares_(std::move(shares)),
        activity_(std::move(activity)),
        gate_closed_(std::move(gate_closed)),
        link_settings_(std::move(link_settings)),
        clock_(clock),
        external_(std::move(external)) {}

  runtime::Clock* clock() override { return clock_; }

  std::uint32_t detected_external_ipv4() const override { return external_->address(); }

  bool login_gate_closed() const override { return gate_closed_->load(); }
  // Each login asks: the flags are read in place, without a copy of the settings.
  bool hub_mode() const override {
    return link_settings_->read([](const links::LinkSettings& s) { return s.hub_mode; });
  }
  bool redirect_on_reconnect_cooldown() const override {
    return link_settings_->read([](const links::LinkSettings& s) { return s.redirect_enabled; });
  }
  // The session opens its share session at its first share; the login
  // only checks that it could.
  std::expected<features::LoginShareSide, features::ShareOpenFailure> open_share_session(
      const registry::SessionKey& key, std::string_view, const registry::PeerAddress&,
      const registry::OpenFlag& live) override {
    if (!shares_) return features::LoginShareSide{};
    if (auto admitted = shares_->admit(key, live); !admitted) {
      return std::unexpected(
          features::ShareOpenFailure{std::string(shares::share_error_id(admitted.error())), !shares_->writer_healthy()});
    }
    return features::LoginShareSide{nullptr, true};
  }

  std::shared_ptr<observability::ActivityCounters> login_statistics() const override { return activity_; }

  // The last reference removes the session's shares (the writer does it
  // without anyone waiting).
  std::expected<void, std::string> release_share_session(std::shared_ptr<session_command::ShareSession>) override {
    return {};
  }

 private:
  std::shared_ptr<features::ShareSessionOpener> shares_;
  support::SharedHandle<observability::ActivityCounters> activity_;
  support::SharedHandle<const std::atomic<bool>> gate_closed_;
  support::SharedHandle<links::LinkSettingsPublisher> link_settings_;
  runtime::Clock* clock_;
  support::SharedHandle<const reachability::DetectedExternalAddress> external_;
};

// The channel policy as the legacy variables read and change it.
settings::ChannelPolicyAccess channel_policy_access(const channels::ChannelRuntimePolicyControl& control) {
  settings::ChannelPolicyAccess access;
  access.load = [database = control.database]()
      -> std::expected<settings::ChannelPolicyUpdate, settings::ChannelPolicyFailure> {
    auto loaded = channels::load_channel_runtime_policy(database);
    if (!loaded) return std::unexpected(settings::ChannelPolicyFailure::Storage);
    return channels::channel_policy_update(*loaded);
  };
  access.update = [database = control.database](std::uint64_t revision, const settings::ChannelPolicyValues& values)
      -> std::expected<settings::ChannelPolicyUpdate, settings::ChannelPolicyFailure> {
    auto updated = channels::update_channel_runtime_policy(database, revision, values.allow_dynamic_create,
                                                           values.max_channels_per_user, values.max_channels_total,
                                                           values.max_channel_public_bytes);
    if (!updated) {
      return std::unexpected(updated.error().kind == channels::ChannelErrorKind::RevisionConflict
                                 ? settings::ChannelPolicyFailure::RevisionConflict
                                 : settings::ChannelPolicyFailure::Storage);
    }
    return channels::channel_policy_update(*updated);
  };
  access.adopt = channels::adopt_into_live_policy(control.live);
  return access;
}

// The six legacy link variables over the link settings row; a change is one
// serialised write that publishes to the running server.
settings::LinkSettingsAccess link_settings_access(std::shared_ptr<const links::LinkedServerRepository> repo) {
  settings::LinkSettingsAccess access;
  access.load = [repo]() -> std::expected<settings::LinkSettings, std::string> {
    auto loaded = links::load_link_settings(*repo);
    if (!loaded) return std::unexpected(std::string(links::describe(loaded.error())));
    return std::move(*loaded);
  };
  access.update = [repo](const std::function<void(settings::LinkSettings&)>& change)
      -> std::expected<void, std::string> {
    auto saved = links::update_link_settings(*repo, change);
    if (!saved) return std::unexpected(std::string(links::describe(saved.error())));
    return {};
  };
  return access;
}

}  // namespace

std::chrono::seconds share_flush_delay(const settings::OpenNapSettings& settings) {
  return std::chrono::seconds(std::max<std::uint64_t>(settings.force_enter.share_settle_secs, 1));
}

std::optional<support::SharedHandle<features::ProcessControl>> make_process_control(
    std::shared_ptr<platform::RestartRequest> restart, std::function<void()> host_reboot, runtime::BlockingPool* pool) {
  if (!restart) return std::nullopt;
  return support::SharedHandle<features::ProcessControl>(
      std::make_shared<RestartControl>(std::move(restart), std::move(host_reboot), pool));
}

features::BrokeringContext make_brokering_context(const CommandWiring& wiring, const ExecutorWiringInputs& inputs) {
  features::BrokeringContext brokering{.guild = inputs.brokering_guild};
  brokering.registry = wiring.runtime.registry;
  brokering.egress = wiring.runtime.egress;
  brokering.shares = inputs.share_store;
  brokering.pool = &inputs.pool;
  brokering.locale = wiring.runtime.locale;
  brokering.max_payload = wiring.runtime.max_payload;
  brokering.links = inputs.brokering_links;
  std::weak_ptr<settings::OpenNapSettingsControl> weak = inputs.settings_control;
  brokering.private_message_limit = [weak] {
    auto control = weak.lock();
    return control ? control->private_message_limit.load() : std::uint64_t{8192};
  };
  return brokering;
}

features::ExecutorServices wire_executor_services(const CommandWiring& wiring, const ExecutorWiringInputs& inputs,
                                                  CommandLinks links, CommandReach reach) {
  const settings::OpenNapSettings& settings = inputs.settings;
  const auto& runtime = wiring.runtime;
  const channels::ChannelListContext& channel_lists = inputs.channels;
  runtime::BlockingPool& pool = inputs.pool;
  const features::ForceEnterState& force_enter = inputs.force_enter;

  // The invitation handler records into the table a join takes from.
  auto invitations = std::make_shared<features::PendingInvitations>();
  features::ChannelHandlerParts parts;
  parts.invite.channels = channel_lists.channel;
  parts.invite.invitations = invitations;
  // The guild port also answers invitations of users of peers.
  parts.invite.guild = runtime.guild;
  parts.kick.channels = channel_lists;
  parts.kick.pool = &pool;
  parts.entry.channels = channel_lists;
  parts.entry.pool = &pool;
  parts.entry.force_enter = force_enter;
  // The clock outlives the service; the handle does not own it.
  parts.clock = std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &inputs.clock);
  auto channel = std::make_shared<const features::ChannelServices>(features::ChannelServices{
      .lists = channel_lists,
      .pool = pool,
      .invitations = std::move(invitations),
      .remote_users = wiring.remote_users,
      .handlers = std::make_shared<features::ChannelCommandHandlers>(std::move(parts)),
      .list_all_for_users = wiring.list_all_for_users,
      .plain_wallop_label = settings.old_op_say,
      .users = std::make_shared<const channels::ChannelUserDirectory>(runtime.registry, wiring.remote_users,
                                                                      std::make_shared<channels::OrderingLock>()),
  });

  // One list for the share step, the block commands and the links: a rule an
  // operator adds is the rule the next share is checked against.
  const auto filename_rules = std::make_shared<const persistence::FilenameBlockList>(wiring.lists.filenames);
  std::optional<support::SharedHandle<features::ShareTotalsReader>> share_totals;
  if (inputs.share_store) {
    share_totals.emplace(std::make_shared<features::ShareTotalsReader>(*inputs.share_store, runtime.registry));
  }
  std::optional<support::SharedHandle<features::LocalShareQueryStarter>> hash_starter;
  if (wiring.local_starter) hash_starter.emplace(wiring.local_starter);
  features::ShareStepServices share_step{
      .gate = wiring.query_gate,
      .hash_starter = std::move(hash_starter),
      .entry = features::ChannelEntryServices{channel_lists, &pool, force_enter},
      .share_runtime = inputs.share_runtime,
      .filename_rules = filename_rules,
      .keep_blocked_low_levels = false,
      .keep_blocked_high_levels = false,
      .share_tracking = inputs.share_tracking,
      .activity = inputs.activity,
      .linked_queries = {},
      .share_totals = share_totals,
  };
  // A local user's search is offered to the linked share query service
  // first, and a browse of a linked server's or a guild peer's user goes on
  // through it, while it runs.
  auto local = wiring.local_starter;
  if (local && !reach.linked_queries.expired()) {
    share_step.gate.starter = std::make_shared<features::LinkedSearchStarter>(std::move(local), reach.linked_queries);
    share_step.linked_queries = reach.linked_queries;
  }

  TransferGateInputs gate_inputs{runtime, channel_lists.channel, &pool, inputs.settings_control, &inputs.clock,
                                 inputs.activity};
  auto transfer_gates = wire_transfer_gates(std::move(gate_inputs));
  features::PrivateMessageServiceParts private_messages;
  private_messages.channels = channel_lists.channel;
  private_messages.queue_limiter = std::move(transfer_gates.queue_limiter);

  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = *runtime.database;
  legacy->channel_policy = channel_policy_access(channel_lists.policy);
  legacy->control = inputs.settings_control.get();
  legacy->link_settings = link_settings_access(inputs.linked_servers);
  // `auto_startup` reads and changes the same desktop autostart entry as
  // the administration's start-up registration page.
  legacy->autostart = desktop_autostart_access();

  std::shared_ptr<features::ShareSessionOpener> share_opener;
  if (inputs.share_opener) share_opener = *inputs.share_opener;
  auto notices = std::make_shared<registry::UnregisteredNoticeService>(inputs.wallop_counters, runtime.registry,
                                                                       runtime.locale, runtime.max_payload);
  features::LoginReach login_reach{
      .unregistered_records = std::make_shared<features::UnregisteredLoginRecords>(
          std::move(notices), features::LoginObservationHub{runtime.operation_log, inputs.audit, &inputs.pool}),
      .linked_servers = links.links,
      .force_enter_tasks = inputs.force_enter_tasks,
  };
  auto login = std::make_shared<ShareLoginServices>(std::move(login_reach), std::move(share_opener), &inputs.clock,
                                                    inputs.external_address, inputs.login_gate_closed,
                                                    inputs.linked_servers->publisher, inputs.activity);

  return features::ExecutorServices{
      .remember_recent_addresses = wiring.remember_recent_addresses,
      .allow_register = wiring.allow_register,
      .channels = channel_lists.channel,
      .channel_policy = channel_lists.policy.live,
      .prevent_shouting = wiring.prevent_shouting,
      .server_text = features::ServerTextServices{.links = links.links,
                                                  .alias_flag = false,
                                                  .block_allow_share = wiring.block_allow_share,
                                                  .block_allow_share_admins = wiring.block_allow_share_admins},
      .commands =
          features::CommandServices{
              .share_step = std::make_shared<const features::ShareStepServices>(std::move(share_step)),
              .brokering = reach.brokering,
              .transfer_gates = transfer_gates.gates,
              .force_enter = std::make_shared<const features::ForceEnterState>(force_enter),
              .share_totals = std::move(share_totals),
              .statistics = inputs.statistics,
              .legacy_config = std::shared_ptr<const settings::LegacyConfigContext>(std::move(legacy)),
              .blocking_pool = pool,
              .process = inputs.process,
              .max_ignore_list_entries = wiring.max_ignore_list_entries,
              .filename_rules = filename_rules,
              .max_hotlist_entries = wiring.max_hotlist_entries,
              .private_messages =
                  std::make_shared<features::PrivateMessageServices>(runtime, std::move(private_messages)),
              .remote_users = links.remote_delivery,
              .links = links.links,
              .linked_servers = inputs.linked_servers,
              .start_time = inputs.start_time,
          },
      .channel_commands = std::move(channel),
      .login = std::move(login),
  };
}

}  // namespace brellix::bootstrap

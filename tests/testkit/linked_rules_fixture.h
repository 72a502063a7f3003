// What the rules of linked servers' messages run over: real registries, the
// live channels of a migrated main.sqlite, accounts behind login
// authentication and the linked share queries (`LinkedContextTest`, with the
// link side left to the test); and those rules called step by step over a
// recording link side (`LinkedRulesTest`). The delivering link is route 7,
// generation 11, in the SlavaNap24 dialect. Remote users are put straight
// into the remote-user table; local users log in as terminals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channels_fixture.h"
#include "command_services_stand_ins.h"
#include "features/channels/channel_command_handlers.h"
#include "features/channels/channel_services.h"
#include "features/command/linked_message_steps.h"
#include "features/search/linked_share_service.h"
#include "operation_fixture.h"
#include "persistence/connection_pool.h"
#include "recording_linked_servers.h"
#include "registry/main_login_store.h"
#include "testkit/plain_guild_port.h"

namespace brellix::features::testing {

class LinkedContextTest : public ChannelsTest {
 protected:
  static constexpr std::int32_t kRoute = 7;
  static constexpr std::uint64_t kGeneration = 11;

  void SetUp() override {
    ChannelsTest::SetUp();
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
    auto auth = registry::LoginAuth::create({.store = std::make_shared<registry::MainLoginStore>(pool),
                                             .pool = &scheduler_.blocking_pool(),
                                             .processors = 2,
                                             .store_gate_permits = 2,
                                             .database = database_});
    ASSERT_TRUE(auth);
    login_auth_ = *auth;
    services_ = std::make_shared<ChannelServices>(
        brellix::testing::channel_services_over(lists_, scheduler_.blocking_pool(), registry_, remote_users_));
    LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
    serving.context.registry = registry_;
    serving.context.egress = egress_;
    serving.context.pool = &scheduler_.blocking_pool();
    serving.context.locale = settings::ProtocolLocale::En;
    queries_ = std::make_shared<LinkedShareQueryService>(std::move(serving), scheduler_.clock(), scheduler_.executor());
  }
  void TearDown() override { queries_->stop(); }

  // The shared context of every job, reaching the links through `links`.
  // Every service is there: the legacy variables and an empty block list
  // over this world's main.sqlite, and no user of another linked server
  // reachable; block rules from links are not synchronised.
  RelayedContext context(std::shared_ptr<LinkedServersPort> links) {
    auto runtime = this->runtime();
    runtime.live_changes = live_;
    BrokeringContext brokering{.guild = brellix::testing::plain_guild_port()};
    brokering.registry = registry_;
    brokering.egress = egress_;
    brokering.pool = &scheduler_.blocking_pool();
    brokering.locale = settings::ProtocolLocale::En;
    auto legacy = std::make_shared<settings::LegacyConfigContext>();
    legacy->database = *database_;
    return RelayedContext{
        .runtime = std::move(runtime),
        .channels = services_,
        .linked_queries = queries_,
        .brokering = std::move(brokering),
        .transfer_gates = {},
        .direct_browse_admission = {},
        .guild_inviter = std::make_shared<features::GuildPort>(),
        .filename_blocks = persistence::empty_filename_block_list(*database_),
        .link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
            runtime::make_watch(settings::LinkSettings{}).first),
        .legacy_config = std::shared_ptr<const settings::LegacyConfigContext>(std::move(legacy)),
        .clock = scheduler_.clock(),
        .remote_delivery = std::make_shared<brellix::testing::NoRemoteUsers>(),
        .links = std::move(links),
    };
  }

  void remote(std::string nick, std::uint64_t level, std::vector<std::string> channels = {},
              std::int32_t route = kRoute, std::uint64_t generation = kGeneration) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.level = level;
    record.route_id = static_cast<std::uint32_t>(route);
    record.link_generation = generation;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
    if (!channels.empty()) {
      ASSERT_TRUE(remote_users_->set_remote_user_channels(nick, std::move(channels)));
    }
  }
  // The server `name`.example owns `route` on the link of `generation`.
  void link_owner(const std::string& name, std::int32_t route, std::uint64_t generation) {
    registry::LinkOwner owner;
    owner.server_name = name + ".example";
    owner.link_generation = generation;
    EXPECT_TRUE(remote_users_->set_link_owner(static_cast<std::uint32_t>(route), owner));
  }

  // The frames of `terminal` whose payload holds `needle`.
  static std::vector<DatabaseFrame> frames_with(DatabaseTerminal& terminal, std::string_view needle) {
    std::vector<DatabaseFrame> out;
    for (auto& frame : drain_database(terminal)) {
      if (frame.payload.find(needle) != std::string::npos) out.push_back(std::move(frame));
    }
    return out;
  }

  std::shared_ptr<FakeLiveChanges> live_ = std::make_shared<FakeLiveChanges>();
  std::shared_ptr<ChannelServices> services_;
  std::shared_ptr<LinkedShareQueryService> queries_;
};

class LinkedRulesTest : public LinkedContextTest {
 protected:
  using Kind = LinkOriginKind;
  using Out = LinkHandlerOutcome;
  using Sent = RecordingLinkedServers::Sent;
  using Way = RecordingLinkedServers::Sent::Way;
  // One family's step, as the link dispatch awaits it.
  using Step = runtime::Awaitable<LinkHandlerOutcome> (*)(LinkedContext, LinkMessageOrigin, protocol::Message);

  void SetUp() override {
    LinkedContextTest::SetUp();
    links_->set_dialect(kGeneration, 0);  // SlavaNap24
    use(context());
  }

  // The shared context of every job; `use` makes a changed one current.
  RelayedContext context() { return LinkedContextTest::context(links_); }
  void use(RelayedContext context) { context_ = std::make_shared<const RelayedContext>(std::move(context)); }

  LinkHandlerOutcome apply(Step step, Kind kind, std::uint16_t type, std::string_view payload,
                           std::int32_t route = kRoute, std::uint64_t generation = kGeneration) {
    LinkMessageOrigin origin{kind, 0, route, generation};
    return run(step(context_, origin, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}));
  }

  std::shared_ptr<RecordingLinkedServers> links_ = std::make_shared<RecordingLinkedServers>();
  LinkedContext context_;
};

}  // namespace brellix::features::testing

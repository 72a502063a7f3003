// The relayed-message handler over real registries, the live channels of a
// migrated main.sqlite, accounts behind login authentication, the linked
// share queries and a link runtime whose table holds the delivering link
// session ("peer", route 7, generation 11). Remote users are put straight
// into the remote-user table; local users log in as terminals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "features/channels/channel_services.h"
#include "features/search/linked_share_service.h"
#include "links/link_runtime.h"
#include "links/relayed/relayed_handler.h"
#include "links/relayed/runtime_port.h"
#include "persistence/connection_pool.h"
#include "registry/main_login_store.h"
#include "server/links/link_table_fixture.h"
#include "testkit/channels_fixture.h"
#include "testkit/operation_fixture.h"

namespace brellix::links::relayed::testing {

using features::testing::drain_database;
using features::testing::DatabaseFrame;
using features::testing::DatabaseTerminal;
using features::RelayedContext;

class RelayedHandlerTest : public features::testing::ChannelsTest {
 protected:
  static constexpr std::int32_t kRoute = 7;
  static constexpr std::uint64_t kGeneration = 11;

  void SetUp() override {
    ChannelsTest::SetUp();
    auto pool = std::make_shared<persistence::MainConnectionPool>(*database_, 2);
    auto auth = registry::LoginAuth::create(
        {std::make_shared<registry::MainLoginStore>(pool), &scheduler_.blocking_pool(), 2, 2});
    ASSERT_TRUE(auth);
    login_auth_ = *auth;
    login_auth_->set_database(database_);
    services_ = std::make_shared<features::ChannelServices>();
    services_->lists = lists_;
    services_->pool = &scheduler_.blocking_pool();
    services_->remote_users = remote_users_;
    links_ = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    add_link("peer", kGeneration, LinkDialect::SlavaNap24);
    features::LinkedServing serving;
    serving.context.registry = registry_;
    serving.context.egress = egress_;
    serving.context.pool = &scheduler_.blocking_pool();
    serving.context.locale = settings::ProtocolLocale::En;
    queries_ = std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler_.clock(),
                                                                    scheduler_.executor());
    handler_ = make_link_message_handler(context());
  }
  void TearDown() override { queries_->stop(); }

  RelayedContext context() {
    RelayedContext context;
    context.runtime = runtime();
    context.runtime.live_changes = live_;
    context.channels = services_;
    context.linked_queries = queries_;
    context.brokering.registry = registry_;
    context.brokering.egress = egress_;
    context.brokering.pool = &scheduler_.blocking_pool();
    context.brokering.locale = settings::ProtocolLocale::En;
    context.clock = &scheduler_.clock();
    context.links = make_linked_servers_port(links_, nullptr);
    return context;
  }

  void add_link(const std::string& name, std::uint64_t generation, LinkDialect dialect) {
    auto table = links_->table->blocking_lock();
    ASSERT_TRUE(register_link_session(*table, name, generation));
    table->find(name)->dialect = dialect;
  }

  // A handler whose link settings create the accounts linked servers
  // announce.
  void accept_remote_users() {
    auto ctx = context();
    ctx.link_settings = [] {
      settings::LinkSettings settings;
      settings.accept_remote_users = true;
      return settings;
    };
    handler_ = make_link_message_handler(std::move(ctx));
  }

  // An empty link table, as before any link synchronised.
  void reset_links() {
    links_->local_identity = LinkIdentity{};
    auto table = links_->table->blocking_lock();
    table->topology = {};
    table->sessions.clear();
  }
  // A synchronised link that owns its route; what is sent to it is read
  // from the returned queue.
  LinkOutboundReceiver synchronized_link(const std::string& name, std::int32_t route, std::uint64_t generation) {
    std::optional<LinkOutboundReceiver> queue;
    {
      auto table = links_->table->blocking_lock();
      queue.emplace(links::testing_support::add_synchronized_link(*table, name, route, generation));
    }
    registry::LinkOwner owner;
    owner.server_name = name + ".example";
    owner.link_generation = generation;
    EXPECT_TRUE(remote_users_->set_link_owner(static_cast<std::uint32_t>(route), owner));
    return std::move(*queue);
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

  LinkHandlerOutcome handle(LinkOriginKind kind, std::uint16_t type, std::string_view payload,
                            std::int32_t route = kRoute, std::uint64_t generation = kGeneration) {
    LinkMessageOrigin origin{kind, 0, route, generation};
    return run(handler_->handle_message(origin, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}));
  }

  // The frames of `terminal` whose payload holds `needle`.
  static std::vector<DatabaseFrame> frames_with(DatabaseTerminal& terminal, std::string_view needle) {
    std::vector<DatabaseFrame> out;
    for (auto& frame : drain_database(terminal)) {
      if (frame.payload.find(needle) != std::string::npos) out.push_back(std::move(frame));
    }
    return out;
  }

  std::shared_ptr<features::testing::FakeLiveChanges> live_ = std::make_shared<features::testing::FakeLiveChanges>();
  std::shared_ptr<features::ChannelServices> services_;
  std::shared_ptr<LinkRuntime> links_;
  std::shared_ptr<features::LinkedShareQueryService> queries_;
  std::shared_ptr<LinkMessageHandler> handler_;
};

}  // namespace brellix::links::relayed::testing

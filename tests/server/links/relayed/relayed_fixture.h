// The relayed-message handler over the linked rules' test world (real
// registries, live channels, accounts, the linked share queries) and a link
// runtime whose table holds the delivering link session ("peer", route 7,
// generation 11). Remote users are put straight into the remote-user table;
// local users log in as terminals.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "links/link_runtime.h"
#include "links/relayed/relayed_handler.h"
#include "links/link_side.h"
#include "server/links/link_table_fixture.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::links::relayed::testing {

using features::testing::drain_database;
using features::testing::DatabaseFrame;
using features::testing::DatabaseTerminal;
using features::RelayedContext;

class RelayedHandlerTest : public features::testing::LinkedContextTest {
 protected:
  void SetUp() override {
    LinkedContextTest::SetUp();
    links_ = std::make_shared<LinkRuntime>(1, std::make_shared<LinkTableCell>(scheduler_.clock(), 2048));
    add_link("peer", kGeneration, LinkDialect::SlavaNap24);
    handler_ = make_link_message_handler(context());
  }

  RelayedContext context() {
    return LinkedContextTest::context(std::make_shared<LinkSide>(LinkSideParts{.runtime = links_}));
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
    settings::LinkSettings accepting;
    accepting.accept_remote_users = true;
    ctx.link_settings = std::make_shared<const runtime::WatchSender<settings::LinkSettings>>(
        runtime::make_watch(accepting).first);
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
    link_owner(name, route, generation);
    return std::move(*queue);
  }

  LinkHandlerOutcome handle(LinkOriginKind kind, std::uint16_t type, std::string_view payload,
                            std::int32_t route = kRoute, std::uint64_t generation = kGeneration) {
    LinkMessageOrigin origin{kind, 0, route, generation};
    return run(handler_->handle_message(origin, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}));
  }

  std::shared_ptr<LinkRuntime> links_;
  std::shared_ptr<LinkMessageHandler> handler_;
};

}  // namespace brellix::links::relayed::testing

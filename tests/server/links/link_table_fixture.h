// A link table on a manual clock with helpers that place sessions in a given
// state and route, and read back what reached their outbound queues.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "links/link_table.h"
#include "runtime/clock.h"
#include "testkit/manual_clock.h"

namespace brellix::links::testing_support {

inline protocol::Message message_of(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

struct Sent {
  std::uint16_t type = 0;
  std::string payload;
  std::uint64_t generation = 0;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// What reached a link's outbound queue so far.
inline std::vector<Sent> drain_queue(LinkOutboundReceiver& queue) {
  std::vector<Sent> sent;
  while (auto item = queue.try_receive())
    sent.push_back({item->message_type, std::string(item->frame.view()), item->generation});
  return sent;
}

// A direct link `name` with its own route, Synchronized, CP932; its queue.
inline LinkOutboundReceiver add_synchronized_link(LinkTable& table, const std::string& name, std::int32_t route,
                                                  std::uint64_t generation) {
  table.topology.direct_links.insert(name);
  table.topology.routes[route] = name;
  table.topology.link_routes[name] = route;
  auto receiver = std::move(*register_link_session(table, name, generation));
  table.find(name)->set_state(LinkSessionState::Synchronized, false);
  table.find(name)->text_flag = 0;
  return receiver;
}

class LinkTableTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kMaxWrapped = 2048;

  // A direct link `name` with its own route, in `state`.
  void add_link(const std::string& name, std::int32_t route, std::uint64_t generation, LinkSessionState state,
                LinkDialect dialect = LinkDialect::Brellix) {
    table_.topology.direct_links.insert(name);
    table_.topology.routes[route] = name;
    table_.topology.link_routes[name] = route;
    table_.topology.server_routes[name].insert(route);
    auto receiver = register_link_session(table_, name, generation);
    ASSERT_TRUE(receiver);
    queues_.insert_or_assign(name, std::move(*receiver));
    auto* session = table_.find(name);
    session->dialect = dialect;
    session->text_flag = 0;
    session->set_state(state, false);
  }
  // A server behind the direct link `via`.
  void add_route_behind(const std::string& via, std::int32_t route, std::string endpoint = {}) {
    table_.topology.routes[route] = via;
    table_.topology.server_routes[via].insert(route);
    if (!endpoint.empty()) table_.topology.endpoints[via][route] = std::move(endpoint);
  }
  PreparedLinkSession hold(const std::string& name) {
    auto* session = table_.find(name);
    auto permit = session->control->hold.try_acquire();
    EXPECT_TRUE(permit);
    return PreparedLinkSession{name, std::move(*permit), session->generation};
  }
  std::vector<Sent> drain(const std::string& name) { return drain_queue(queues_.at(name)); }
  bool closed(const std::string& name) {
    auto& queue = queues_.at(name);
    auto item = queue.try_receive();
    return !item && item.error() == runtime::QueueError::Closed;
  }

  brellix::testing::ManualClock clock_;
  LinkTable table_{clock_, kMaxWrapped};
  std::map<std::string, LinkOutboundReceiver> queues_;
};

}  // namespace brellix::links::testing_support

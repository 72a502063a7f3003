#include "links/link_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "link_table_fixture.h"
#include "runtime/scheduler.h"

namespace brellix::links {
namespace {

using testing_support::Sent;
using Error = LinkBroadcastError;

constexpr std::uint64_t kMaxWrapped = 64;

class LinkServiceTest : public ::testing::Test {
 protected:
  // a (route 10, with 11 behind it, CP932) and b (route 20, UTF-8), both
  // Synchronized; own route 7.
  LinkServiceTest() {
    auto cell = std::make_shared<LinkTableCell>(scheduler_.clock(), kMaxWrapped);
    runtime_ = std::make_shared<LinkRuntime>(7, cell);
    runtime_->local_identity = LinkIdentity{};
    auto table = cell->blocking_lock();
    for (auto [name, route, generation] : {std::tuple{"a", 10, 1}, std::tuple{"b", 20, 2}})
      queues_.emplace(name, testing_support::add_synchronized_link(*table, name, route, generation));
    table->topology.routes[11] = "a";
    table->find("b")->text_flag = 1;
  }
  template <typename T>
  T run(runtime::Awaitable<T> task) {
    return scheduler_.block_on(std::move(task)).value();
  }
  std::vector<Sent> drain(const std::string& name) {
    std::vector<Sent> sent;
    while (auto item = queues_.at(name).try_receive())
      sent.push_back({item->message_type, std::string(item->frame.view()), item->generation});
    return sent;
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<LinkRuntime> runtime_;
  std::map<std::string, LinkOutboundReceiver> queues_;
  // Lives to the end of the full expression that runs its operation.
  LinkService service() { return LinkService(runtime_); }
};

TEST_F(LinkServiceTest, TypedTextAndItsFrontEnds) {
  EXPECT_EQ(run(LinkService(nullptr).broadcast_typed_text(205, "a", "b", true)), 0u);  // skip wins
  EXPECT_EQ(run(LinkService(nullptr).broadcast_typed_text(205, "a", "b", std::nullopt)),
            std::unexpected(Error::RuntimeUnavailable));

  EXPECT_EQ(run(service().broadcast_typed_text(205, "", "only", std::nullopt)), 3u);  // three known routes
  EXPECT_EQ(run(service().broadcast_ban_record("op banned x")), 3u);
  EXPECT_EQ(run(service().broadcast_level_message("op", "x 3", true, std::nullopt)), 3u);
  EXPECT_EQ(run(service().broadcast_level_message("op", "x 3", false, false)), 3u);
  EXPECT_EQ(run(service().broadcast_client_message(610, "op", protocol::SharedBytes::copy_of("x \xE3\x81\x82"), protocol::Encoding::Utf8,
                                                   std::nullopt)),
            3u);
  EXPECT_EQ(
      run(service().broadcast_client_message(610, "op", protocol::SharedBytes::copy_of("\xFF"), protocol::Encoding::Utf8, std::nullopt)),
      std::unexpected(Error::EncodingUnavailable));
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{8003, "205 7 only", 1},
                                           {8003, "8014 7 op banned x", 1},
                                           {8003, "625 7 op x 3", 1},
                                           {8003, "613 7 op x 3", 1},
                                           {8003, "610 7 op x \x82\xA0", 1}}));
  EXPECT_EQ(drain("b").size(), 5u);
}

TEST_F(LinkServiceTest, OnlyTheCuttableTypesShortenTheirSecondText) {
  // 64 bytes wrapped: "627 7 " leaves 58 for "op " and the text.
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "\xE3\x81\x82";  // 80 bytes in CP932
  EXPECT_EQ(run(service().broadcast_typed_text(627, "op", long_text, std::nullopt)), 3u);
  auto sent = drain("a");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].payload.size(), kMaxWrapped);
  EXPECT_EQ(
      sent[0].payload, "627 7 op " + [] {
        std::string cut;
        for (int i = 0; i < 27; ++i) cut += "\x82\xA0";  // 54 whole characters fit in 55 bytes
        return cut;
      }());
  EXPECT_EQ(run(service().broadcast_typed_text(205, "op", long_text, std::nullopt)),
            std::unexpected(Error::PayloadTooLarge));
  EXPECT_EQ(run(service().broadcast_typed_text(627, std::string(70, 'x'), "y", std::nullopt)),
            std::unexpected(Error::PayloadTooLarge));  // nothing of the second text would remain
  EXPECT_EQ(run(service().broadcast_typed_text(205, "caf\xC3\xA9", "", std::nullopt)),
            std::unexpected(Error::EncodingUnavailable));
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(LinkServiceTest, NoKnownRouteSendsNothing) {
  {
    auto table = runtime_->table->blocking_lock();
    table->topology.routes.clear();
  }
  EXPECT_EQ(run(service().broadcast_typed_text(205, "a", "b", std::nullopt)), 0u);
  EXPECT_EQ(run(service().relay_error_notice(8, "abc")), 0u);
  EXPECT_EQ(run(service().announce_channel_membership(true, "#c", "u", true, true)), 0u);
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(LinkServiceTest, ATargetedSendToNoRouteDoesNotWaitForTheTable) {
  // Every channel line of a channel without remote members comes here: it
  // must not queue behind the table's holders.
  std::optional<LinkTableCell::Guard> held(runtime_->table->blocking_lock());
  auto relay = std::async(std::launch::async, [this] { return run(service().send_text_to_routes(205, "op", "hi", {}, false)); });
  const bool finished = relay.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  held.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(relay.get(), 0u);
  EXPECT_TRUE(drain("a").empty());
}

TEST_F(LinkServiceTest, NoticesAndMembership) {
  EXPECT_EQ(run(service().relay_error_notice(8, "abc")), 3u);
  EXPECT_EQ(run(service().relay_error_notice(8, std::string(60, 'x'))), std::unexpected(Error::PayloadTooLarge));
  EXPECT_EQ(run(service().announce_channel_membership(true, "#chan", "alice", true, true)), 3u);
  EXPECT_EQ(run(service().announce_channel_membership(false, "#chan", "alice", true, true)), 3u);
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{8003, "8015 7 404 8 abc", 1},
                                           {8003, "400 7 alice #chan", 1},
                                           {8003, "8010 7 #chan alice 7 1 1", 1},
                                           {8003, "8009 7 #chan alice 7 1 1", 1},
                                           {8003, "401 7 alice #chan", 1}}));
}

TEST_F(LinkServiceTest, TargetedSends) {
  const std::vector<RouteTarget> same{{11, 1}, {11, 1}, {11, 1}};
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", "hi", same, false)), 1u);
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{8007, "11 7 205 op hi", 1}}));
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", "hi", {{10, 1}, {20, 2}}, false)), 2u);
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{8003, "205 7 op hi", 2}}));
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", "hi", {}, false)), 0u);
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", "hi", {{10, 9}}, false)),
            std::unexpected(Error::RuntimeUnavailable));  // stale generation
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", "hi", {}, true)), 3u);
  EXPECT_EQ(run(service().send_text_to_routes(205, "op", std::string(70, 'x'), {{10, 1}}, false)),
            std::unexpected(Error::PayloadTooLarge));

  // Only the prefix is recoded; the rest passes byte for byte.
  EXPECT_EQ(run(service().forward_payload_to_routes(205, "op", protocol::SharedBytes::copy_of("\xE3\x81\x82 \xFF\xFE"),
                                                    protocol::Encoding::Utf8, 3, {{10, 1}}, false)),
            1u);
  EXPECT_EQ(run(service().forward_payload_to_routes(205, "op", protocol::SharedBytes::copy_of("ab"), protocol::Encoding::Utf8, 3, {{10, 1}},
                                                    false)),
            std::unexpected(Error::EncodingUnavailable));
  drain("b");
  auto sent = drain("a");
  ASSERT_EQ(sent.size(), 3u);  // the two-route copy, the all-links copy, then the forwarded payload
  EXPECT_EQ(sent[2], (Sent{205, "op \x82\xA0 \xFF\xFE", 1}));
}

TEST_F(LinkServiceTest, PingsAndRoutes) {
  auto routes = run(service().list_link_routes());
  EXPECT_EQ(routes, (std::vector<RouteTarget>{{10, 1}, {11, 1}, {20, 2}}));
  EXPECT_EQ(run(service().send_server_ping(routes, 0)), std::unexpected(Error::RuntimeUnavailable));
  EXPECT_TRUE(drain("a").empty());
  EXPECT_EQ(run(service().send_server_ping({{10, 1}, {20, 2}}, 5)), 2u);
  EXPECT_EQ(run(service().send_pingall({{10, 1}, {20, 2}}, 6, "op", "\xE3\x81\x82")), 2u);
  EXPECT_EQ(run(service().send_pingall({{10, 1}, {20, 9}}, 6, "op", "x")), std::unexpected(Error::RuntimeUnavailable));
  EXPECT_EQ(drain("a"), (std::vector<Sent>{
                            {10120, "7 5", 1}, {10120, "7 6 pingall op \x82\xA0", 1}, {10120, "7 6 pingall op x", 1}}));
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{10120, "7 5", 2}, {10120, "7 6 pingall op \xE3\x81\x82", 2}}));
}

}  // namespace
}  // namespace brellix::links

#include "links/link_side.h"

namespace brellix::links {
namespace {

TEST_F(LinkServiceTest, HandlerRelaysKeepTheirSeamsContracts) {
  LinkSide relays(LinkSideParts{runtime_});
  EXPECT_TRUE(run(relays.relay_wallop_to_links(6, "ghost")));
  EXPECT_TRUE(run(relays.relay_wallop_to_links(300, "odd")));
  EXPECT_TRUE(run(relays.relay_user_offline("alice")));
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{8003, "8015 7 404 6 ghost", 1},
                                           {8003, "8015 7 404 255 odd", 1},
                                           {8003, "8014 7 alice", 1}}));

  LinkSide stopped(LinkSideParts{});
  EXPECT_FALSE(run(stopped.relay_wallop_to_links(6, "ghost")));
  EXPECT_FALSE(run(stopped.relay_user_offline("alice")));
}

}  // namespace
}  // namespace brellix::links

namespace brellix::links {
namespace {

TopologyEntry entry(std::string host, std::int32_t route, std::int32_t parent, std::string third = {}) {
  TopologyEntry e;
  e.hostname = std::move(host);
  e.alias = e.hostname + "-alias";
  e.second_text = e.hostname + "-second";
  e.third_text = std::move(third);
  e.route_id = route;
  e.parent_route_id = parent;
  e.port = 8888;
  return e;
}

TEST_F(LinkServiceTest, DirectorySnapshotsWalkLinksThenTheServersBehindThem) {
  {
    auto directory = runtime_->directory->blocking_lock();
    directory->links["b"] = DirectoryLink{entry("b.net", 20, 7, "Hub"), {entry("d.net", 40, 20)}, 2, "b"};
    directory->links["a"] =
        DirectoryLink{entry("a.net", 10, 7), {entry("c.net", 11, 10, "Cee"), entry("e.net", 12, 99)}, 1, "a"};
  }
  auto triples = run(service().list_topology_triples());
  std::vector<std::string> walked;
  for (const auto& [third, host, second] : triples) walked.push_back(host);
  EXPECT_EQ(walked, (std::vector<std::string>{"a.net", "b.net", "c.net", "e.net", "d.net"}));
  ASSERT_EQ(triples.size(), 5u);
  EXPECT_EQ(triples[1], std::make_tuple(std::string("Hub"), std::string("b.net"), std::string("b.net-second")));
  EXPECT_EQ(triples[2], std::make_tuple(std::string("Cee"), std::string("c.net"), std::string("c.net-second")));

  auto servers = run(service().list_network_servers());
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[0].hostname, "a.net");
  EXPECT_FALSE(servers[0].parent_hostname);
  EXPECT_EQ(servers[1].hostname, "c.net");
  EXPECT_EQ(servers[1].parent_hostname, "a.net");
  EXPECT_EQ(servers[1].parent_alias, "a.net-alias");
  EXPECT_EQ(servers[2].hostname, "e.net");
  EXPECT_FALSE(servers[2].parent_hostname);  // its parent is recorded nowhere
  EXPECT_EQ(servers[4].parent_hostname, "b.net");

  {
    auto table = runtime_->table->blocking_lock();
    *table->find("a")->timing->lock_ignoring_poison() = scheduler_.clock().now() - std::chrono::seconds(2);
  }
  auto timings = run(service().list_link_timings());
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].link_name, "a");
  ASSERT_TRUE(timings[0].milliseconds);
  EXPECT_GE(*timings[0].milliseconds, 2000u);
  EXPECT_EQ(timings[1], (LinkTiming{"b", std::nullopt}));
}

}  // namespace
}  // namespace brellix::links

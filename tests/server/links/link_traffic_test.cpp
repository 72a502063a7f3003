#include "links/link_traffic.h"

#include <gtest/gtest.h>

#include "link_table_fixture.h"
#include "protocol/link_payloads.h"

namespace brellix::links {
namespace {

using testing_support::LinkTableTest;
using testing_support::message_of;
using testing_support::Sent;
using State = LinkSessionState;

constexpr std::int32_t kOwnRoute = 7;

class LinkTrafficTest : public LinkTableTest {
 protected:
  // a (Brellix, route 10, with 11 behind it), b (Tolvane, 20), c (SlavaNap23,
  // 30), all Synchronized; d (40) still synchronising.
  void SetUp() override {
    add_link("a", 10, 1, State::Synchronized, LinkDialect::Brellix);
    add_route_behind("a", 11);
    add_link("b", 20, 2, State::Synchronized, LinkDialect::Tolvane);
    add_link("c", 30, 3, State::Synchronized, LinkDialect::SlavaNap23);
    add_link("d", 40, 4, State::Synchronizing, LinkDialect::Brellix);
  }
};

TEST_F(LinkTrafficTest, SendToRouteGoesDirectToThePeerAndAs8007BehindIt) {
  EXPECT_EQ(send_to_route(table_, 10, 1, kOwnRoute, message_of(205, "bob hi")), 1);
  EXPECT_EQ(send_to_route(table_, 11, 1, kOwnRoute, message_of(205, "bob hi")), 1);
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{205, "bob hi", 1}, {8007, "11 7 205 bob hi", 1}}));

  EXPECT_EQ(send_to_route(table_, 10, 9, kOwnRoute, message_of(205, "x")), 0);  // stale generation
  EXPECT_EQ(send_to_route(table_, 40, 4, kOwnRoute, message_of(205, "x")), 0);  // not Synchronized
  EXPECT_EQ(send_to_route(table_, 99, 1, kOwnRoute, message_of(205, "x")), 0);  // unknown route
  EXPECT_EQ(send_to_route(table_, 11, 1, kOwnRoute, message_of(205, std::string(kMaxWrapped, 'x'))), 0);
  queues_.erase("b");  // the session's writer is gone
  EXPECT_EQ(send_to_route(table_, 20, 2, kOwnRoute, message_of(205, "x")), 0);
  EXPECT_TRUE(drain("a").empty());

  auto prepared = prepare_route_delivery(table_, 11, 1, kOwnRoute, message_of(8019, "line"));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->message.message_type, 8007);
  EXPECT_EQ(prepared->message.generation, 1u);
  EXPECT_FALSE(prepare_route_delivery(table_, 11, 2, kOwnRoute, message_of(8019, "line")));
}

TEST_F(LinkTrafficTest, RequestsWaitForTheQuietTimeAndTheGate) {
  auto refusal = [&](std::int32_t route, std::uint64_t generation) {
    auto result = request_over_route(table_, route, generation, kOwnRoute, message_of(8027, "x"));
    return std::holds_alternative<LinkRequestRefusal>(result) ? std::get<LinkRequestRefusal>(result)
                                                              : static_cast<LinkRequestRefusal>(0);
  };
  EXPECT_EQ(refusal(10, 1), LinkRequestRefusal::NotNow);  // Synchronized but younger than a minute
  clock_.advance(std::chrono::seconds(60));
  EXPECT_EQ(refusal(11, 1), LinkRequestRefusal::NoCurrentRoute);  // only the peer's own route
  EXPECT_EQ(refusal(10, 2), LinkRequestRefusal::NoCurrentRoute);
  EXPECT_EQ(refusal(40, 4), LinkRequestRefusal::NoCurrentRoute);
  table_.find("a")->request_gate->store(1);
  EXPECT_EQ(refusal(10, 1), LinkRequestRefusal::NotNow);
  table_.find("a")->request_gate->store(0);

  auto result = request_over_route(table_, 10, 1, kOwnRoute, message_of(8027, "x"));
  ASSERT_TRUE(std::holds_alternative<LinkRequestWait>(result));
  auto& wait = std::get<LinkRequestWait>(result);
  auto item = queues_.at("a").try_receive();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, features::LinkOutboundKind::Request);
  EXPECT_EQ(item->frame.view(), "8027 7 x");
  ASSERT_TRUE(item->reply);
  ASSERT_TRUE(item->reply->send(0));
  EXPECT_EQ(wait.reply.try_receive().value(), 0);
  // The waiter hears of a state change through its subscription.
  ASSERT_TRUE(prepare_disconnect_sessions(table_, [&] {
    std::vector<PreparedLinkSession> list;
    list.push_back(hold("a"));
    return list;
  }()));
  EXPECT_TRUE(wait.state.has_changed().value());

  // A closed queue drops the request and its reply channel.
  clock_.advance(std::chrono::seconds(60));
  queues_.erase("b");
  table_.topology.link_routes["b"] = 20;
  EXPECT_EQ(refusal(20, 2), LinkRequestRefusal::NotSent);
}

TEST_F(LinkTrafficTest, LocalBroadcastWrapsOnceAndKeepsIpBansWithBrellixPeers) {
  auto deliveries = broadcast_local_wrapped(table_, kOwnRoute, message_of(610, "alice"));
  ASSERT_TRUE(deliveries);
  ASSERT_EQ(deliveries->size(), 3u);  // a, b, c; not d
  for (const auto& delivery : *deliveries) {
    EXPECT_EQ(delivery.message.payload.view(), "610 7 alice");
    EXPECT_EQ(delivery.message.payload.data(), (*deliveries)[0].message.payload.data());  // one shared buffer
  }
  auto ban = broadcast_local_wrapped(table_, kOwnRoute, message_of(612, "op nick!10.0.0.0/8 reason"));
  ASSERT_TRUE(ban);
  ASSERT_EQ(ban->size(), 1u);
  EXPECT_EQ((*ban)[0].generation, 1u);
  EXPECT_FALSE(broadcast_local_wrapped(table_, kOwnRoute, message_of(610, std::string(kMaxWrapped, 'x'))));

  auto routed = broadcast_local_wrapped_with_routes(table_, kOwnRoute, message_of(200, "q"));
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->routes.size(), 5u);
  EXPECT_EQ(routed->deliveries.size(), 3u);

  EXPECT_EQ(push_link_deliveries(std::move(*deliveries), clock_.now()), 3u);
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{8003, "610 7 alice", 2}}));
}

TEST_F(LinkTrafficTest, BroadcastAndHoldReachesLinksStillSynchronisingAtTheirCommit) {
  ASSERT_TRUE(broadcast_local_wrapped_and_hold(table_, kOwnRoute, message_of(606, "alice")));
  EXPECT_EQ(drain("a"), (std::vector<Sent>{{8003, "606 7 alice", 1}}));
  EXPECT_TRUE(drain("d").empty());
  ASSERT_EQ(table_.find("d")->held_messages.size(), 1u);
  EXPECT_EQ(table_.find("d")->held_messages[0].payload.view(), "606 7 alice");
  EXPECT_FALSE(broadcast_local_wrapped_and_hold(table_, kOwnRoute, message_of(606, std::string(kMaxWrapped, 'x'))));
  EXPECT_EQ(table_.find("d")->held_messages.size(), 1u);
}

TEST_F(LinkTrafficTest, BroadcastExceptAdaptsPerTargetDialect) {
  const std::string stats = "alice 1 2 3 4 5 6 7 8 100";
  auto deliveries = broadcast_wrapped_except(table_, 11, message_of(8017, stats), {"a"}, LinkDialect::Brellix, false);
  ASSERT_TRUE(deliveries);
  ASSERT_EQ(deliveries->size(), 2u);
  EXPECT_EQ((*deliveries)[0].generation, 2u);  // b, Tolvane: its own tail
  EXPECT_EQ((*deliveries)[0].message.payload.view(), "8017 11 " + stats + " 0 0 0 0 0");
  EXPECT_EQ((*deliveries)[1].generation, 3u);  // c, SlavaNap23: cut
  EXPECT_EQ((*deliveries)[1].message.payload.view(), "8017 11 alice 1 2 3 4 5 6 7 8");
}

// A burst's user passed on at its link's commit: the active links but the
// source get it now, a link still synchronising keeps its copy (its own
// burst was taken before the user was known), and nothing is kept for the
// source or for a message too big to wrap.
TEST_F(LinkTrafficTest, ForwardAtACommitReachesActiveLinksNowAndSynchronisingOnesAtTheirCommit) {
  auto deliveries =
      forward_wrapped_except_and_hold(table_, kOwnRoute, message_of(8012, "eve"), {"a"}, LinkDialect::Brellix, false);
  ASSERT_TRUE(deliveries);
  std::vector<std::uint64_t> generations;
  for (const auto& delivery : *deliveries) generations.push_back(delivery.generation);
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{2, 3}));
  ASSERT_EQ(table_.find("d")->held_messages.size(), 1u);
  EXPECT_EQ(table_.find("d")->held_messages[0].payload.view(), "8012 7 eve");
  EXPECT_TRUE(table_.find("a")->held_messages.empty());

  EXPECT_TRUE(
      forward_wrapped_except_and_hold(table_, kOwnRoute, message_of(8012, "eve"), {"d"}, LinkDialect::Brellix, false));
  EXPECT_EQ(table_.find("d")->held_messages.size(), 1u);
  EXPECT_FALSE(forward_wrapped_except_and_hold(table_, kOwnRoute, message_of(8012, std::string(kMaxWrapped, 'x')), {},
                                               LinkDialect::Brellix, false));
  EXPECT_EQ(table_.find("d")->held_messages.size(), 1u);
}

TEST_F(LinkTrafficTest, TopologyBatchesAreWholeOrNothing) {
  auto batch = encode_link_batch(table_, {{11, message_of(8011, "s 1")}, {11, message_of(8004, "s")}}, {"b"});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->messages.size(), 2u);
  ASSERT_EQ(batch->targets.size(), 2u);  // a and c
  EXPECT_EQ(batch->targets[1].generation, 3u);
  EXPECT_FALSE(encode_link_batch(table_, {{11, message_of(8011, "s 1")}, {11, message_of(8010, "x")}}, {}));
  EXPECT_FALSE(encode_link_batch(table_, {{11, message_of(8027, std::string(kMaxWrapped, 'x'))}}, {}));
  auto empty = encode_link_batch(table_, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
}

TEST_F(LinkTrafficTest, AdmissionChecksTheSenderAndFloodsPerInnerType) {
  auto admit = [&](std::string_view sender, std::uint64_t generation, std::string_view payload, bool local = true) {
    return admit_inbound_wrapped(table_, sender, generation, message_of(8003, payload), local, false);
  };
  auto refusal = [](const auto& result) {
    return std::holds_alternative<InboundRefusal>(result) ? static_cast<int>(std::get<InboundRefusal>(result)) : -1;
  };
  EXPECT_EQ(refusal(admit("nobody", 1, "610 10 x")), 0);
  EXPECT_EQ(refusal(admit("a", 9, "610 10 x")), 1);  // stale sender ends the link
  EXPECT_EQ(refusal(admit("a", 1, "610 20 x")), 0);  // origin behind another link
  EXPECT_EQ(refusal(admit("a", 1, "0 10 x")), 0);
  EXPECT_EQ(refusal(admit("a", 1, "garbage")), 0);
  EXPECT_EQ(refusal(admit("a", 1, "610 10 " + std::string(kMaxWrapped, 'x'))), 0);
  table_.find("a")->set_state(State::LoggedIn, false);
  EXPECT_EQ(refusal(admit("a", 1, "610 10 x")), 0);  // not admitting yet
  table_.find("a")->set_state(State::Synchronized, false);

  // 610 is handled here first; its flood comes back to the caller.
  auto kill = admit("a", 1, "610 11 alice");
  ASSERT_EQ(refusal(kill), -1);
  const auto& admitted = std::get<AdmittedMessage>(kill);
  EXPECT_EQ(admitted.inner.message_type, 610);
  EXPECT_EQ(admitted.inner.payload.view(), "alice");
  EXPECT_EQ(admitted.origin, 11);
  EXPECT_EQ(admitted.deliveries.size(), 2u);  // b and c
  EXPECT_TRUE(drain("b").empty());

  // Other types are flooded at once.
  auto chat = admit("a", 1, "205 11 bob hi");
  ASSERT_EQ(refusal(chat), -1);
  EXPECT_TRUE(std::get<AdmittedMessage>(chat).deliveries.empty());
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{8003, "205 11 bob hi", 2}}));
  EXPECT_EQ(drain("c"), (std::vector<Sent>{{8003, "205 11 bob hi", 3}}));
  EXPECT_TRUE(drain("a").empty());

  // Topology messages are never flooded.
  ASSERT_EQ(refusal(admit("a", 1, "8011 11 s 1")), -1);
  EXPECT_TRUE(drain("b").empty());
  EXPECT_TRUE(drain("c").empty());

  // Account records only with local delivery and to the sender's dialect class.
  table_.find("b")->dialect = LinkDialect::SlavaNap24;
  ASSERT_EQ(refusal(admit("a", 1, "8025 11 x", false)), -1);
  EXPECT_TRUE(drain("b").empty());
  ASSERT_EQ(refusal(admit("a", 1, "8025 11 x", true)), -1);
  EXPECT_EQ(drain("b").size(), 1u);
  EXPECT_TRUE(drain("c").empty());
}

TEST_F(LinkTrafficTest, FloodOnlyFormIsPassedOnUnchanged) {
  auto relayed = admit_inbound_wrapped(table_, "a", 1, message_of(8003, "70000 11 opaque"), true, false);
  ASSERT_TRUE(std::holds_alternative<InboundRefusal>(relayed));
  EXPECT_EQ(std::get<InboundRefusal>(relayed), InboundRefusal::Relayed);
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{8003, "70000 11 opaque", 2}}));
  EXPECT_TRUE(drain("a").empty());
  for (auto payload : {"70000 20 opaque", "070000 11 x", "2147483648 11 x"}) {
    auto result = admit_inbound_wrapped(table_, "a", 1, message_of(8003, payload), true, false);
    ASSERT_TRUE(std::holds_alternative<InboundRefusal>(result)) << payload;
    EXPECT_EQ(std::get<InboundRefusal>(result), InboundRefusal::Discard) << payload;
  }
  EXPECT_TRUE(drain("b").empty());
}

}  // namespace
}  // namespace brellix::links

namespace brellix::links {
namespace {

TEST_F(LinkTrafficTest, PrepareLinkDeliverySharesRewritesOrSkips) {
  const auto inner = message_of(612, "op nick!10.0.0.0/8 reason");
  const auto wrapped = message_of(8003, "612 11 op nick!10.0.0.0/8 reason");
  const LinkDeliveryContext context{LinkDialect::Brellix, inner, wrapped, 11, kMaxWrapped, false};
  auto to_brellix = prepare_link_delivery(context, *table_.find("a"));
  ASSERT_TRUE(to_brellix);
  EXPECT_EQ(to_brellix->message.payload.data(), wrapped.payload.data());  // the shared frame
  EXPECT_FALSE(prepare_link_delivery(context, *table_.find("b")));        // an IP ban stays with Brellix peers
  table_.find("a")->outbound.reset();
  EXPECT_FALSE(prepare_link_delivery(context, *table_.find("a")));

  // A rewrite that no longer fits the limit is skipped.
  const auto stats = message_of(8017, "alice 1 2 3 4 5 6 7 8 100");
  const auto stats_wrapped = message_of(8003, "8017 11 alice 1 2 3 4 5 6 7 8 100");
  const LinkDeliveryContext tight{LinkDialect::Brellix, stats, stats_wrapped, 11, stats_wrapped.payload.size(), false};
  EXPECT_FALSE(prepare_link_delivery(tight, *table_.find("b")));  // Tolvane gets a longer tail
  EXPECT_TRUE(prepare_link_delivery(tight, *table_.find("c")));   // SlavaNap23 gets a shorter record
}

}  // namespace
}  // namespace brellix::links

namespace brellix::links {
namespace {

TEST_F(LinkTrafficTest, RelayedNoticesAreDeliveredHereAndPassedOnWhenWrapped) {
  auto notices = std::make_shared<LinkNoticeContext>();  // no registry: each local delivery is counted as unavailable
  table_.notices = notices;
  auto relay = [&](std::string_view sender, std::uint64_t generation, std::uint16_t type, std::string_view payload) {
    return relay_link_error_message(table_, sender, generation, message_of(type, payload));
  };
  auto refusal = [](const auto& result) {
    return std::holds_alternative<LinkNoticeRelayRefusal>(result)
               ? static_cast<int>(std::get<LinkNoticeRelayRefusal>(result))
               : 0;
  };
  EXPECT_EQ(refusal(relay("nobody", 1, 8015, "404 8 x")), 1);
  EXPECT_EQ(refusal(relay("a", 2, 8015, "404 8 x")), 2);
  EXPECT_EQ(refusal(relay("d", 4, 8015, "404 8 x")), 3);
  EXPECT_EQ(refusal(relay("a", 1, 8015, "405 8 x")), 4);
  EXPECT_EQ(refusal(relay("a", 1, 8003, "8012 11 404 8 x")), 4);
  EXPECT_EQ(notices->counters->registry_unavailable.load(), 0u);

  auto direct = relay("a", 1, 8015, "404 8 linked");
  ASSERT_EQ(refusal(direct), 0);
  EXPECT_EQ(std::get<LinkNoticeRelay>(direct).forwarded, 0u);
  EXPECT_EQ(notices->counters->registry_unavailable.load(), 1u);
  EXPECT_TRUE(drain("b").empty());

  queues_.erase("c");  // c's writer is gone
  auto wrapped = relay("a", 1, 8003, "8015 11 404 8 linked");
  ASSERT_EQ(refusal(wrapped), 0);
  EXPECT_EQ(std::get<LinkNoticeRelay>(wrapped).forwarded, 1u);      // b
  EXPECT_EQ(std::get<LinkNoticeRelay>(wrapped).not_forwarded, 2u);  // c closed, d not Synchronized
  EXPECT_EQ(drain("b"), (std::vector<Sent>{{8003, "8015 11 404 8 linked", 2}}));
  EXPECT_EQ(notices->counters->registry_unavailable.load(), 2u);

  table_.topology.direct_links.erase("a");
  EXPECT_EQ(refusal(relay("a", 1, 8003, "8015 11 404 8 linked")), 5);

  for (auto [kind, host] :
       {std::pair{LinkEventKind::InvalidPassword, "Peer.Example"}, std::pair{LinkEventKind::Inbound, "other"}}) {
    LinkEvent event;
    event.kind = kind;
    event.hostname = host;
    record_link_event(table_, std::move(event));
  }
  EXPECT_EQ(table_.failure_kinds, (std::map<std::string, std::uint8_t, std::less<>>{{"peer.example", 2}}));
  EXPECT_EQ(notices->counters->registry_unavailable.load(), 4u);  // both events were still told
}

}  // namespace
}  // namespace brellix::links

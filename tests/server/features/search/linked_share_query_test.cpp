#include "features/search/linked_share_query.h"

#include <gtest/gtest.h>

#include <thread>

#include "result_stream_frames.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"
#include "testkit/manual_clock.h"

namespace brellix::features::testing {
namespace {

// Links whose topology the test sets; the search broadcast is one delivery
// per direct route, and what the relay sends is recorded by the base.
class TopologyLinks : public FakeLinks {
 public:
  std::vector<std::uint32_t> direct;    // synchronised direct sessions
  std::vector<std::uint32_t> topology;  // every server's route id
  std::set<std::uint32_t> not_ready;
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    SearchBroadcast out;
    for (auto route : direct) out.deliveries.push_back({route, 1, search});
    out.route_ids = topology;
    return out;
  }
  bool route_not_ready(std::uint32_t route) override { return not_ready.contains(route); }
  bool has_search_routes() override { return !topology.empty(); }
};

protocol::SharedBytes frame_bytes(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 8192);
}

class LinkedSearch : public BrokeringTest {
 protected:
  brellix::testing::ManualClock clock;
  std::shared_ptr<LinkedSearchTable> table = std::make_shared<LinkedSearchTable>(registry, 8192);
  std::shared_ptr<TopologyLinks> topology = std::make_shared<TopologyLinks>();

  // Opens the search of `nick` and answers the relay inputs with the local
  // results already queued and the local stream ended.
  std::pair<SearchRelay, ResultQueueReceiver> relay_for(const std::string& nick, std::vector<std::string> local,
                                                        std::uint64_t limit,
                                                        std::optional<registry::SessionKey> session = std::nullopt,
                                                        std::uint64_t allowance = 100) {
    auto opened = table->open(registry::name_key(nick), session, protocol::Encoding::Cp932, allowance);
    EXPECT_TRUE(opened.has_value());
    auto [local_sender, local_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
    for (auto& result : local) EXPECT_TRUE(local_sender.try_send(frame_bytes(201, result)).has_value());
    EXPECT_TRUE(local_sender.try_send(frame_bytes(202, "")).has_value());
    SearchRelay relay(table, registry::name_key(nick), opened->request_id, std::move(local_receiver),
                      std::move(opened->results), std::move(opened->removed));
    relay.link_payload = protocol::SharedBytes::copy_of(nick + " query");
    relay.links = topology;
    relay.result_limit = limit;
    relay.clock = &clock;
    return {std::move(relay), std::move(opened->stream)};
  }

  // Runs the relay on its own thread; `join` waits for its end.
  std::thread start(SearchRelay relay) {
    return std::thread([this, relay = std::move(relay)]() mutable { scheduler.block_on(run_search_relay_task(std::move(relay))); });
  }
};

TEST_F(LinkedSearch, SecondSearchOfTheUserGetsTooManyPendingAndAnEmptyEnd) {
  auto first = table->open("ann", std::nullopt, protocol::Encoding::Cp932, 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id, 1u);
  EXPECT_FALSE(table->open("ann", std::nullopt, protocol::Encoding::Cp932, 10).has_value());
  auto reply = reply_too_many_pending(settings::ProtocolLocale::En, protocol::Encoding::Cp932, 8192);
  EXPECT_EQ(frames_of(reply),
            (std::vector<BrokeringFrame>{{404, "search failed: too many pending searches"}, {202, ""}}));
  // Once the first ends, the next one takes a new id.
  EXPECT_TRUE(table->close_out("ann", first->request_id));
  auto second = table->open("ann", std::nullopt, protocol::Encoding::Cp932, 10);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request_id, 2u);
}

TEST_F(LinkedSearch, LocalResultsFillingTheLimitAskNoLinkAndEndOnce) {
  topology->direct = {7};
  topology->topology = {7};
  auto [relay, stream] = relay_for("ann", {"a", "b"}, 2);
  scheduler.block_on(run_search_relay_task(std::move(relay)));
  EXPECT_TRUE(topology->sent.empty());
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {201, "b"}, {202, ""}}));
  EXPECT_FALSE(table->pending("ann"));
}

TEST_F(LinkedSearch, WithoutLinksTheEndFollowsTheLocalResults) {
  auto [relay, stream] = relay_for("ann", {"a"}, 10);
  relay.links = nullptr;
  scheduler.block_on(run_search_relay_task(std::move(relay)));
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {202, ""}}));
}

// The wait covers every server of the topology: a neighbour's 8019 does not
// end it while the server behind it has not answered.
TEST_F(LinkedSearch, WaitsForEveryServerOfTheTopologyAndCapsRemoteResults) {
  topology->direct = {7};
  topology->topology = {7, 9};
  auto [relay, stream] = relay_for("ann", {"a"}, 3, std::nullopt, 100);
  auto runner = start(std::move(relay));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  ASSERT_EQ(topology->sent.size(), 1u);
  EXPECT_EQ(topology->sent[0].type, 200);
  EXPECT_EQ(topology->sent[0].payload, "ann query");

  accept_linked_search_result(*table, 7, "ann r1");
  accept_linked_search_result(*table, 3, "ann from-an-unasked-route");
  accept_linked_search_end(*table, 7, "ann");
  accept_linked_search_result(*table, 7, "ann after-its-end");
  EXPECT_TRUE(table->pending("ann"));
  accept_linked_search_result(*table, 9, "  ann   r2 x");
  accept_linked_search_result(*table, 9, "ann over-the-allowance");
  accept_linked_search_end(*table, 9, "ann");
  runner.join();
  EXPECT_FALSE(table->pending("ann"));
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {201, "r1"}, {201, "r2 x"}, {202, ""}}));
}

TEST_F(LinkedSearch, ServersThatAreNotReadyAreNotAwaitedAndTheWindowEndsTheRest) {
  topology->direct = {7, 8};
  topology->topology = {7, 8};
  topology->not_ready = {8};
  auto [relay, stream] = relay_for("ann", {}, 10);
  auto runner = start(std::move(relay));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  accept_linked_search_end(*table, 8, "ann");  // not awaited: changes nothing
  EXPECT_TRUE(table->pending("ann"));
  clock.advance(kLinkResponseWindow - std::chrono::seconds(1));
  EXPECT_TRUE(table->pending("ann"));
  clock.advance(std::chrono::seconds(1));
  runner.join();
  EXPECT_FALSE(table->pending("ann"));
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{202, ""}}));
}

TEST_F(LinkedSearch, LosingTheRoutesFinishesTheSearch) {
  topology->direct = {7, 8};
  topology->topology = {7, 8};
  auto [relay, stream] = relay_for("ann", {"a"}, 10);
  auto runner = start(std::move(relay));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  table->on_routes_lost({7});
  EXPECT_TRUE(table->pending("ann"));
  table->on_routes_lost({8, 11});
  runner.join();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {202, ""}}));
}

TEST_F(LinkedSearch, AFullRequesterQueueDropsALinkedResultWithALine) {
  auto opened = table->open("ann", std::nullopt, protocol::Encoding::Cp932, 100);
  ASSERT_TRUE(opened.has_value());
  table->with_entry("ann", std::nullopt, [](LinkedSearchTable::Entry& entry) { entry.expected_servers = {7}; });
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(opened->results.try_send(frame_bytes(201, "x")).has_value());
  ::testing::internal::CaptureStderr();
  accept_linked_search_result(*table, 7, "ann lost");
  auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_LINK_SEARCH_DEGRADED error_id=result-client-queue-full"), std::string::npos);
  std::uint64_t sent = 1;
  table->with_entry("ann", std::nullopt, [&](LinkedSearchTable::Entry& entry) { sent = entry.remote_sent; });
  EXPECT_EQ(sent, 0u);

  // The reserved end slot still takes the 202.
  table->with_entry("ann", std::nullopt, [](LinkedSearchTable::Entry& entry) { entry.local_done = true; });
  accept_linked_search_end(*table, 7, "ann");
  auto frames = frames_of(opened->stream);
  ASSERT_EQ(frames.size(), 64u);
  EXPECT_EQ(frames.back(), (BrokeringFrame{202, ""}));
}

TEST_F(LinkedSearch, RequesterWhoLeftGetsNoMoreResults) {
  auto ann = join("ann");
  topology->direct = {7};
  topology->topology = {7};
  auto [relay, stream] = relay_for("ann", {}, 10, key(ann));
  auto runner = start(std::move(relay));
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  ASSERT_TRUE(registry->withdraw_terminal(key(ann)).has_value());
  accept_linked_search_result(*table, 7, "ann r1");
  accept_linked_search_end(*table, 7, "ann");
  runner.join();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{202, ""}}));
}

// More local results than the requester's queue has room for: the relay
// hands over what fits, waits for the reader, and loses, repeats or reorders
// nothing at the edge of the room.
TEST_F(LinkedSearch, LocalResultsBeyondTheRequestersRoomWaitForTheReaderInOrder) {
  auto opened = table->open("ann", std::nullopt, protocol::Encoding::Cp932, 0);
  ASSERT_TRUE(opened.has_value());
  auto [local_sender, local_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(200);
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(local_sender.try_send(frame_bytes(201, std::to_string(i))).has_value());
  ASSERT_TRUE(local_sender.try_send(frame_bytes(202, "")).has_value());
  { auto ended = std::move(local_sender); }
  SearchRelay relay(table, "ann", opened->request_id, std::move(local_receiver), std::move(opened->results),
                    std::move(opened->removed));
  relay.result_limit = 150;
  relay.clock = &clock;
  auto stream = std::move(opened->stream);
  auto runner = start(std::move(relay));
  std::vector<BrokeringFrame> seen;
  while (seen.empty() || seen.back().type != 202) {
    auto item = stream.blocking_receive();
    ASSERT_TRUE(item.has_value());
    std::string_view cursor = item->view();
    while (auto frame = protocol::split_frame(cursor)) seen.push_back({frame->message_type, std::string(frame->payload)});
  }
  runner.join();
  ASSERT_EQ(seen.size(), 151u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seen[i], (BrokeringFrame{201, std::to_string(i)})) << i;
  EXPECT_FALSE(table->pending("ann"));
}

TEST_F(LinkedSearch, EndToALinkIsTheCp932NameOrALine) {
  auto send = send_link_search_end(links, 4, 2, "ann");
  scheduler.block_on(std::move(send));
  ASSERT_EQ(links->sent.size(), 1u);
  EXPECT_EQ(links->sent[0].type, kLinkedSearchEnd);
  EXPECT_EQ(links->sent[0].payload, "ann");
  ::testing::internal::CaptureStderr();
  auto missing = send_link_search_end(nullptr, 4, 2, "ann");
  scheduler.block_on(std::move(missing));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_LINK_SEARCH_DEGRADED error_id=remote-terminal-queue-unavailable\n");
  EXPECT_EQ(prefix_with_requester("ann", "x y"), "ann x y");
  EXPECT_FALSE(prefix_with_requester("\xF0\x9F\x98\x80", "x").has_value());
}

// The last 8019, the loss of the link and the window racing to end one
// search: the requester gets exactly one 202.
TEST_F(LinkedSearch, RacingEndingsSendOneEnd) {
  topology->direct = {7};
  topology->topology = {7};
  for (int round = 0; round < 40; ++round) {
    auto [relay, stream] = relay_for("ann", {"a"}, 10);
    auto runner = start(std::move(relay));
    ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
    std::thread end([&] { accept_linked_search_end(*table, 7, "ann"); });
    std::thread loss([&] { table->on_routes_lost({7}); });
    clock.advance(kLinkResponseWindow);
    end.join();
    loss.join();
    runner.join();
    EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {202, ""}})) << "round " << round;
    ASSERT_FALSE(table->pending("ann"));
  }
}

TEST_F(LinkedSearch, StartingASearchThatMayReachTheLinks) {
  runtime::TaskSet tasks{scheduler.executor()};
  auto c = context();
  c.links = topology;
  topology->direct = {7};
  topology->topology = {7};
  int begun = 0;
  auto begin_local = [&]() -> std::optional<ResultQueueReceiver> {
    ++begun;
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
    EXPECT_TRUE(sender.try_send(frame_bytes(201, "local")).has_value());
    return std::move(receiver);
  };
  LinkedSearchRequest request{"ann", std::nullopt, protocol::Encoding::Cp932, "song", false, true, 10, 10, true};

  auto local_only = request;
  local_only.local_only = true;
  EXPECT_FALSE(start_linked_search(c, table, local_only, begin_local, clock, tasks).has_value());
  EXPECT_FALSE(start_linked_search(context(), table, request, begin_local, clock, tasks).has_value());
  EXPECT_EQ(begun, 0);

  auto remote_off = request;
  remote_off.remote_search_enabled = false;
  auto only_local = start_linked_search(c, table, remote_off, begin_local, clock, tasks);
  ASSERT_TRUE(only_local.has_value());
  EXPECT_FALSE(table->pending("ann"));
  EXPECT_EQ(frames_of(*only_local), (std::vector<BrokeringFrame>{{201, "local"}}));

  auto stream = start_linked_search(c, table, request, begin_local, clock, tasks);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5)));
  auto second = start_linked_search(c, table, request, begin_local, clock, tasks);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(frames_of(*second),
            (std::vector<BrokeringFrame>{{404, "search failed: too many pending searches"}, {202, ""}}));
  EXPECT_EQ(begun, 2);
  ASSERT_EQ(topology->sent.size(), 1u);
  EXPECT_EQ(topology->sent[0].payload, "ann song");

  // At stop every pending search ends with its one 202.
  table->close_all();
  (void)scheduler.block_on(tasks.join());
  EXPECT_EQ(frames_of(*stream), (std::vector<BrokeringFrame>{{201, "local"}, {202, ""}}));
  EXPECT_FALSE(table->pending("ann"));
}

// Links with no other server in the topology would be asked nothing: the
// search is left to the local path (no relay, no pending entry), and a
// second search of the same user is not refused as pending.
TEST_F(LinkedSearch, LinksWithNoServerBehindThemLeaveTheSearchLocal) {
  runtime::TaskSet tasks{scheduler.executor()};
  auto c = context();
  c.links = topology;
  int begun = 0;
  auto begin_local = [&]() -> std::optional<ResultQueueReceiver> {
    ++begun;
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
    return std::move(receiver);
  };
  LinkedSearchRequest request{"ann", std::nullopt, protocol::Encoding::Cp932, "song", false, true, 10, 10, true};
  for (int search = 0; search < 2; ++search) {
    EXPECT_FALSE(start_linked_search(c, table, request, begin_local, clock, tasks).has_value());
    EXPECT_FALSE(table->pending("ann"));
  }
  EXPECT_EQ(begun, 0);
  EXPECT_TRUE(topology->sent.empty());

  // A server joining the topology brings the relay back.
  topology->direct = {7};
  topology->topology = {7};
  auto stream = start_linked_search(c, table, request, begin_local, clock, tasks);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(table->pending("ann"));
  table->close_all();
  (void)scheduler.block_on(tasks.join());
}

}  // namespace
}  // namespace brellix::features::testing

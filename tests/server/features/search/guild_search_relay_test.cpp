// The guild phase of a local user's search: the peers are asked with the room
// the local results leave, their results reach the requester under the
// owner's display name, and the search ends once with 202.
#include <gtest/gtest.h>

#include <thread>

#include "features/search/linked_share_query.h"
#include "result_stream_frames.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "testkit/brokering_fixture.h"

namespace brellix::features::testing {
namespace {

using Asked = std::vector<std::string>;

protocol::SharedBytes frame_bytes(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 8192);
}

GuildSearchResult result_from(GuildRequest request, std::optional<std::string> display, std::string file) {
  GuildUser owner{request.peer, "owner", std::move(display)};
  return GuildSearchResult{std::move(request), std::move(owner),
                           SearchRecord{std::move(file), "0 1000 128 44100 60", "owner", "3", 167772169}};
}

class SingleRouteLinks : public FakeLinks {
 public:
  SearchBroadcast broadcast_search_to_links(const protocol::Message& search) override {
    return {{{7, 1, search}}, {7}};
  }
};

class GuildSearchRelay : public BrokeringTest {
 protected:
  std::shared_ptr<LinkedSearchTable> table = std::make_shared<LinkedSearchTable>(registry, 8192);

  std::pair<SearchRelay, ResultQueueReceiver> relay_for(std::vector<std::string> local, std::uint64_t limit,
                                                        std::uint64_t allowance = 100) {
    auto opened = table->open("ann", std::nullopt, protocol::Encoding::Cp932, allowance);
    EXPECT_TRUE(opened.has_value());
    auto [local_sender, local_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
    for (auto& result : local) EXPECT_TRUE(local_sender.try_send(frame_bytes(201, result)).has_value());
    EXPECT_TRUE(local_sender.try_send(frame_bytes(202, "")).has_value());
    SearchRelay relay(table, "ann", opened->request_id, std::move(local_receiver), std::move(opened->results),
                      std::move(opened->removed));
    relay.guild = guild;
    relay.requester_nick = "ann";
    relay.query = "song";
    relay.result_limit = limit;
    relay.clock = &clock;
    return {std::move(relay), std::move(opened->stream)};
  }
  std::thread start(SearchRelay relay) {
    return std::thread(
        [this, relay = std::move(relay)]() mutable { scheduler.block_on(run_search_relay_task(std::move(relay))); });
  }
  // Waits until the relay sleeps in its collect phase.
  void collecting() { ASSERT_TRUE(clock.wait_for_timers(1, std::chrono::seconds(5))); }
};

TEST_F(GuildSearchRelay, PeersResultsUnderTheDisplayNameThenOneEndWhenEveryPeerEnded) {
  guild->search_peers = {"p1", "p2"};
  auto [relay, stream] = relay_for({"a"}, 10);
  auto runner = start(std::move(relay));
  collecting();
  // The peers may add what the local results left: 10 - 1.
  EXPECT_EQ(guild->asked_so_far(), Asked{"search ann song 9"});
  const GuildRequest p1{"p1", 1, 1}, p2{"p2", 1, 2};
  guild->push(0, result_from(p1, "Owner@p1", "x.mp3"));
  guild->push(0, result_from(p1, std::nullopt, "hidden.mp3"));  // no display name: never shown
  guild->push(0, result_from({"p9", 1, 9}, "Stray", "stray.mp3"));  // not a request of this search
  guild->push(0, GuildBrowseEntry{});
  guild->push(0, GuildRequestEnd{p1});
  guild->push(0, result_from(p1, "Late", "late.mp3"));  // after its peer ended
  guild->push(0, GuildRequestEnd{p2});
  runner.join();
  EXPECT_EQ(frames_of(stream),
            (std::vector<BrokeringFrame>{{201, "a"}, {201, "\"x.mp3\" 0 1000 128 44100 60 Owner@p1 0 3"}, {202, ""}}));
  EXPECT_TRUE(guild->ended_so_far().empty());
  EXPECT_FALSE(table->pending("ann"));
}

TEST_F(GuildSearchRelay, RemoteAllowanceCapsGuildResultsAndAddressesShowOnlyWhenAllowed) {
  guild->search_peers = {"p1"};
  auto [relay, stream] = relay_for({}, 10, 2);
  relay.show_addresses = true;
  auto runner = start(std::move(relay));
  collecting();
  EXPECT_EQ(guild->asked_so_far(), Asked{"search ann song 2"});
  const GuildRequest p1{"p1", 1, 1};
  for (auto name : {"1.mp3", "2.mp3", "3.mp3"}) guild->push(0, result_from(p1, "O", name));
  guild->push(0, GuildRequestEnd{p1});
  runner.join();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "\"1.mp3\" 0 1000 128 44100 60 O 167772169 3"},
                                                   {201, "\"2.mp3\" 0 1000 128 44100 60 O 167772169 3"},
                                                   {202, ""}}));
}

TEST_F(GuildSearchRelay, APeerThatNeverEndsIsToldToStopAtTheDeadline) {
  guild->search_peers = {"p1"};
  auto [relay, stream] = relay_for({"a"}, 10);
  auto runner = start(std::move(relay));
  collecting();
  clock.advance(kLinkResponseWindow);
  runner.join();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {202, ""}}));
  EXPECT_EQ(guild->ended_so_far(), (std::vector<GuildRequest>{{"p1", 1, 1}}));
}

// With links too, peers ending first leave the wait to the servers' 8019.
TEST_F(GuildSearchRelay, PeersDoneBeforeTheLinksWaitForTheLast8019) {
  guild->search_peers = {"p1"};
  auto links = std::make_shared<SingleRouteLinks>();
  auto [relay, stream] = relay_for({}, 10);
  relay.links = links;
  relay.link_payload = protocol::SharedBytes::copy_of("ann song");
  auto runner = start(std::move(relay));
  collecting();
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}});
  guild->drop_senders();  // the event queue ends: the relay still waits for the link
  EXPECT_TRUE(table->pending("ann"));
  accept_linked_search_result(*table, 7, "ann r1");
  accept_linked_search_end(*table, 7, "ann");
  runner.join();
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "r1"}, {202, ""}}));
  EXPECT_TRUE(guild->ended_so_far().empty());
}

TEST_F(GuildSearchRelay, ARequesterWhoLeftGetsNoGuildResults) {
  auto ann = join("ann");
  guild->search_peers = {"p1"};
  auto opened = table->open("ann", key(ann), protocol::Encoding::Cp932, 100);
  ASSERT_TRUE(opened.has_value());
  auto [local_sender, local_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(1);
  { auto ended = std::move(local_sender); }
  SearchRelay relay(table, "ann", opened->request_id, std::move(local_receiver), std::move(opened->results),
                    std::move(opened->removed));
  relay.guild = guild;
  relay.requester_nick = "ann";
  relay.query = "song";
  relay.result_limit = 10;
  relay.clock = &clock;
  auto runner = start(std::move(relay));
  collecting();
  ASSERT_TRUE(registry->withdraw_terminal(key(ann)).has_value());
  guild->push(0, result_from({"p1", 1, 1}, "O", "x.mp3"));
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}});
  runner.join();
  EXPECT_EQ(frames_of(opened->stream), (std::vector<BrokeringFrame>{{202, ""}}));
}

TEST_F(GuildSearchRelay, LocalResultsFillingTheLimitAskNoPeer) {
  guild->search_peers = {"p1"};
  auto [relay, stream] = relay_for({"a", "b"}, 2);
  scheduler.block_on(run_search_relay_task(std::move(relay)));
  EXPECT_TRUE(guild->asked_so_far().empty());
  EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{201, "a"}, {201, "b"}, {202, ""}}));
}

// Only the guild can add results: the search is still handled, and a search
// with a LOCAL term or with nothing beyond this server is not.
TEST_F(GuildSearchRelay, StartingWithOnlyAGuildPeerOfferingSearching) {
  runtime::TaskSet tasks(scheduler.executor());
  auto c = context();
  c.guild = guild;
  auto begin_local = [] {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(64);
    (void)sender.try_send(frame_bytes(202, ""));
    return std::optional<ResultQueueReceiver>(std::move(receiver));
  };
  LinkedSearchRequest request;
  request.requester_nick = "ann";
  request.query = "song";
  request.result_limit = 10;
  request.remote_allowance = 100;
  EXPECT_FALSE(start_linked_search(c, table, request, begin_local, clock, tasks).has_value());

  guild->search_peers = {"p1"};
  request.local_only = true;
  EXPECT_FALSE(start_linked_search(c, table, request, begin_local, clock, tasks).has_value());
  request.local_only = false;
  auto stream = start_linked_search(c, table, request, begin_local, clock, tasks);
  ASSERT_TRUE(stream.has_value());
  collecting();
  EXPECT_EQ(guild->asked_so_far(), Asked{"search ann song 10"});
  guild->push(0, GuildRequestEnd{{"p1", 1, 1}});
  (void)scheduler.block_on(tasks.join());
  EXPECT_EQ(frames_of(*stream), (std::vector<BrokeringFrame>{{202, ""}}));
}

// The last peer's end, the last 8019 and the deadline race: one 202.
TEST_F(GuildSearchRelay, RacingEndingsSendOneEnd) {
  for (int round = 0; round < 20; ++round) {
    auto peers = std::make_shared<FakeBrokeringGuild>();
    peers->search_peers = {"p1"};
    guild = peers;
    auto links = std::make_shared<SingleRouteLinks>();
    auto [relay, stream] = relay_for({}, 10);
    relay.links = links;
    relay.link_payload = protocol::SharedBytes::copy_of("ann song");
    auto runner = start(std::move(relay));
    collecting();
    std::thread peer([&] { peers->push(0, GuildRequestEnd{{"p1", 1, 1}}); });
    std::thread link([&] { accept_linked_search_end(*table, 7, "ann"); });
    std::thread timer([&] { clock.advance(kLinkResponseWindow); });
    peer.join();
    link.join();
    timer.join();
    runner.join();
    EXPECT_EQ(frames_of(stream), (std::vector<BrokeringFrame>{{202, ""}})) << "round " << round;
    EXPECT_FALSE(table->pending("ann"));
  }
}

}  // namespace
}  // namespace brellix::features::testing

// Guild work that runs on several threads at once (these tests also run
// under ThreadSanitizer): announcements fanned out from many threads while
// the session's writer drains the queue; reconciliation of the stored
// peers while a session is live and announcements flow; an inbound session
// cancelled with its connection task; and a peer's withdrawal (9043) racing
// the end of the search it withdraws; a task that spawns tasks of its own
// before it first waits.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "features/search/linked_share_service.h"
#include "guild/guild_requests.h"
#include "server/guild/guild_peering_fixture.h"
#include "testkit/wait.h"
#include "testkit/plain_guild_port.h"

namespace brellix::guild {
namespace {

using test_support::kKey;
using test_support::Server;

wire::UserOnline announced_user(std::string nick) {
  return wire::UserOnline{"north", std::move(nick), 1'700'000'000, 1, 3, 3, "client 1.0", 0};
}

class GuildConcurrency : public test_support::GuildPeering {
 protected:
  // North dials south, which knows north but cannot dial it back.
  void peer(Server& north, Server& south, runtime::TaskSet* south_accepts = nullptr) {
    make(north, "north");
    make(south, "south", south_accepts);
    store(north, "south", south.port, kKey);
    store(south, "north", 1, kKey);
    start(south);
    ASSERT_TRUE(eventually([&] { return entry(south, "north").has_value(); }));
    start(north);
    ASSERT_TRUE(eventually([&] {
      auto n = entry(north, "south");
      auto s = entry(south, "north");
      return n && n->session && s && s->session;
    }));
  }

  // Slower than `eventually`: each announcement costs the receiving side
  // an account lookup, which takes long under ThreadSanitizer.
  template <typename Predicate>
  static bool within_a_minute(Predicate predicate) {
    return ::brellix::testing::wait_until(std::move(predicate), std::chrono::minutes(1));
  }

  static std::uint64_t users_of_north(Server& south) { return south.service->presence_figures("north").users; }

  // How the server's session with `key` ended, once it has.
  static std::optional<features::GuildCloseRecord> session_end(Server& server, std::string_view key) {
    std::optional<features::GuildCloseRecord> closed;
    within_a_minute([&] {
      auto found = entry(server, key);
      if (found && !found->session) closed = found->last_close;
      return closed.has_value();
    });
    return closed;
  }

  static std::optional<std::uint64_t> session_token(Server& server, std::string_view key) {
    auto table = server.service->peer_table().lock();
    auto found = (*table)->find(key);
    if (found == (*table)->end() || !found->second.session) return std::nullopt;
    return found->second.session->token;
  }
};

runtime::Awaitable<void> mark(std::shared_ptr<std::atomic<int>> marks) {
  marks->fetch_add(1);
  co_return;
}

// Spawns a task of its own before its first wait.
runtime::Awaitable<void> spawn_before_waiting(std::shared_ptr<GuildService> service,
                                              std::shared_ptr<std::atomic<int>> marks) {
  service->spawn(mark(marks));
  marks->fetch_add(1);
  co_return;
}

// A task spawned from the service's own thread starts at once, inside the
// spawn; the tasks it spawns in turn run too (the task lock is taken again on
// the same thread, where a plain lock deadlocked the thread, as the service's
// start did when it spawned the peers' connectors).
TEST_F(GuildConcurrency, ATaskStartedInsideASpawnMaySpawnAgain) {
  Server server;
  make(server, "north");
  auto marks = std::make_shared<std::atomic<int>>(0);
  boost::asio::post(scheduler_.executor(),
                    [service = server.service, marks] { service->spawn(spawn_before_waiting(service, marks)); });
  EXPECT_TRUE(eventually([&] { return marks->load() == 2; })) << marks->load();
  stop(server);
}

TEST_F(GuildConcurrency, AnnouncementsFromManyThreadsAllReachThePeer) {
  Server north;
  Server south;
  peer(north, south);
  ::testing::internal::CaptureStderr();
  constexpr int kThreads = 4;
  constexpr int kUsers = 50;
  std::vector<std::thread> announcers;
  for (int t = 0; t < kThreads; ++t) {
    announcers.emplace_back([&north, t] {
      for (int i = 0; i < kUsers; ++i) {
        auto senders = north.service->collect_peer_senders(255);
        north.service->send_to_peers(senders, announced_user("t" + std::to_string(t) + "u" + std::to_string(i)));
      }
    });
  }
  for (auto& announcer : announcers) announcer.join();
  EXPECT_TRUE(within_a_minute([&] { return users_of_north(south) == kThreads * kUsers; })) << users_of_north(south);
  // Nothing was dropped for the budget: the session is the same one.
  EXPECT_TRUE(entry(north, "south")->session);
  stop(north);
  stop(south);
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(GuildConcurrency, ReconcilingUnchangedRowsKeepsTheLiveSessionAndARemovedRowClosesIt) {
  Server north;
  Server south;
  peer(north, south);
  ::testing::internal::CaptureStderr();
  const auto token = session_token(north, "south");
  const auto south_token = session_token(south, "north");
  ASSERT_TRUE(token && south_token);
  std::thread announcer([&] {
    for (int i = 0; i < 200; ++i) {
      auto senders = north.service->collect_peer_senders(255);
      north.service->send_to_peers(senders, announced_user("user" + std::to_string(i)));
      // Real time on purpose: the announcements must go on while the
      // reconciles run, the race the case is about (200 x 2 ms spans them).
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 40; ++round) {
    auto rows = list_guild_peers_with_keys(north.database);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(north.service->reconcile(std::move(*rows)));
  }
  announcer.join();
  EXPECT_TRUE(within_a_minute([&] { return users_of_north(south) == 200; })) << users_of_north(south);
  EXPECT_EQ(session_token(north, "south"), token);
  EXPECT_EQ(session_token(south, "north"), south_token);

  // The row is gone: its session closes with "peer-removed" on both sides.
  ASSERT_TRUE(north.service->reconcile({}));
  EXPECT_FALSE(entry(north, "south"));
  auto closed = session_end(south, "north");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 4);
  EXPECT_EQ(closed->by, "remote");
  EXPECT_TRUE(within_a_minute([&] { return users_of_north(south) == 0; }));
  stop(north);
  stop(south);
  (void)::testing::internal::GetCapturedStderr();
}

TEST_F(GuildConcurrency, ACancelledInboundSessionStillEndsAndReleasesThePeer) {
  Server north;
  Server south;
  auto accepts = std::make_unique<runtime::TaskSet>(scheduler_.executor());
  peer(north, south, accepts.get());
  ::testing::internal::CaptureStderr();
  auto senders = north.service->collect_peer_senders(255);
  for (int i = 0; i < 20; ++i) north.service->send_to_peers(senders, announced_user("user" + std::to_string(i)));
  senders.clear();
  ASSERT_TRUE(within_a_minute([&] { return users_of_north(south) == 20; }));

  // The listener aborts its connection tasks (a stopped or replaced
  // listener): the session is cancelled where it waits.
  accepts->cancel_all();
  auto closed = session_end(south, "north");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1);
  EXPECT_EQ(closed->by, "local");
  EXPECT_EQ(users_of_north(south), 0u);
  // North sees its connection end.
  EXPECT_TRUE(eventually([&] {
    auto n = entry(north, "south");
    return n && n->last_close;
  }));
  accepts.reset();
  stop(north);
  stop(south);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_GUILD_DISCONNECTED peer=north reason=1 by=local detail=shutdown"), std::string::npos)
      << lines;
}

// A peer's search served from a backend of three results, withdrawn (9043)
// from another thread just as it ends: the end is sent at most once and
// only with every result before it, and the served table is empty after.
TEST_F(GuildConcurrency, AWithdrawalRacingTheEndOfAServedSearch) {
  Server north;
  make(north, "north");
  std::vector<protocol::SharedBytes> answer;
  for (int i = 0; i < 3; ++i) {
    const std::string record = "\"song" + std::to_string(i) + ".mp3\" 0 1000 128 44100 60 ann 0 3";
    answer.push_back(*protocol::encode_frame(protocol::Message{201, protocol::SharedBytes::copy_of(record)}, 8192));
  }
  answer.push_back(*protocol::encode_frame(protocol::Message{202, protocol::SharedBytes{}}, 8192));
  features::LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.start_guild_search = [&answer](std::string_view, std::string_view) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(answer.size());
    for (const auto& frame : answer) (void)sender.try_send(protocol::SharedBytes(frame));
    return std::optional<features::ResultQueueReceiver>(std::move(receiver));
  };
  auto queries = std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler_.clock(),
                                                                      scheduler_.executor());
  auto parts = brellix::testing::bare_guild_command_parts();
  parts.queries = queries;
  north.command_side->stage(std::move(parts));

  auto [outbound, frames] = runtime::make_unbounded_queue<protocol::SharedBytes>();
  PeerContext peer{"south", "south", {3}, "south", std::nullopt,
                   GuildPeerSender{"south", std::move(outbound), std::make_shared<std::atomic<std::uint64_t>>(0),
                                   kPeerByteLimit, 1, std::make_shared<GuildRequestTable>()},
                   1, 0};
  std::size_t ended = 0;
  for (std::uint32_t id = 1; id <= 200; ++id) {
    auto [cancel, cancelled] = runtime::make_watch(false);
    (*peer.sender.requests->state.lock())->served.emplace(id, std::move(cancel));
    auto serving_task = features::serve_guild_peer_query(
        north.service, features::GuildServeInput{features::GuildServedRequest{peer.sender, id, "north"}, "far_user",
                                                 std::nullopt, std::move(cancelled),
                                                 ServedQuery{false, 1000, "FILENAME CONTAINS \"song\""}});
    std::thread withdraw([&peer, id] { withdraw_served_request(peer, id); });
    ASSERT_TRUE(scheduler_.block_on(std::move(serving_task)));
    withdraw.join();
    EXPECT_TRUE((*peer.sender.requests->state.lock())->served.empty()) << id;
    std::vector<std::uint16_t> types;
    while (auto frame = frames.try_receive()) types.push_back(static_cast<std::uint16_t>((*frame)[2] | ((*frame)[3] << 8)));
    const auto ends = std::count(types.begin(), types.end(), std::uint16_t{9052});
    ASSERT_LE(ends, 1) << id;
    if (ends == 1) {
      ++ended;
      EXPECT_EQ(types, (std::vector<std::uint16_t>{9051, 9051, 9051, 9052})) << id;
    }
    peer.sender.queued_bytes->store(0);
  }
  // Both outcomes are legitimate; over 200 rounds the race is met.
  RecordProperty("ended", static_cast<int>(ended));
  queries->stop();
  stop(north);
}

}  // namespace
}  // namespace brellix::guild

// The cap on connections not yet logged in, per source address: which
// addresses share a source, the limit in force, the slot given back at login
// or close, the refusals reported at most once a minute, and the eviction of
// the oldest for its permit.
#include "listener/prelogin_cap.h"
#include "listener/connection_tail.h"
#include "testkit/peer_addresses.h"
#include "server/listener/prelogin_cap_testing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace brellix::listener {
namespace {

using session_command::PeerAddress;
using namespace std::chrono_literals;

PeerAddress peer(std::string_view text, std::uint16_t port = 4000) {
  auto parsed = brellix::testing::session_address(text, port);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(PeerAddress{});
}

std::shared_ptr<PreloginCap> cap_with_limit(std::uint64_t limit) {
  return std::make_shared<PreloginCap>([limit] { return limit; });
}

const runtime::SteadyTime kStart{};

TEST(PreloginCap, AddressesOfOneSourceShareTheCap) {
  struct Case {
    std::string_view first;
    std::string_view second;
    bool same_source;
    std::string_view text;  // the first address as the event line names it
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", true, "192.0.2.7"},
      {"192.0.2.7", "192.0.2.8", false, "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7", true, "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, "2001:db8:1:2::/64"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    auto cap = cap_with_limit(1);
    auto first = cap->try_take(peer(c.first, 1000), kStart);
    ASSERT_TRUE(first) << c.first;
    auto second = cap->try_take(peer(c.second, 2000), kStart);
    EXPECT_EQ(second == nullptr, c.same_source) << c.first << " then " << c.second;
    EXPECT_EQ(PreloginCap::source_text(peer(c.first)), c.text);
  }
  (void)::testing::internal::GetCapturedStderr();
}

TEST(PreloginCap, TheSetLimitElseSixteen) {
  std::atomic<std::uint64_t> configured{0};
  auto cap = std::make_shared<PreloginCap>([&configured] { return configured.load(); });
  const PeerAddress client = peer("198.51.100.4");
  std::vector<std::shared_ptr<PreloginSlot>> held;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 16; ++i) {
    held.push_back(cap->try_take(client, kStart));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(cap->try_take(client, kStart)) << "no limit set: 16";
  // A limit saved later applies to the next connection.
  configured = 3;
  held.resize(3);
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 3u);
  EXPECT_FALSE(cap->try_take(client, kStart));
  held.pop_back();
  EXPECT_TRUE(cap->try_take(client, kStart));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(PreloginCapTesting::refused(*cap), 2u);
}

TEST(PreloginCap, ASlotGoesBackOnceAtLoginOrClose) {
  auto cap = cap_with_limit(2);
  const PeerAddress client = peer("203.0.113.9");
  auto logs_in = cap->try_take(client, kStart);
  auto stays = cap->try_take(client, kStart);
  ASSERT_TRUE(logs_in && stays);
  logs_in->release();
  logs_in->release();  // once only: the other connection keeps its place
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 1u);
  logs_in.reset();
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 1u);
  stays.reset();  // the connection closed before logging in
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 0u);
}

TEST(PreloginCap, RefusalsAreReportedAtMostOnceAMinute) {
  auto cap = cap_with_limit(1);
  const PeerAddress client = peer("192.0.2.50");
  auto slot = cap->try_take(client, kStart);
  ASSERT_TRUE(slot);
  ::testing::internal::CaptureStderr();
  for (auto at : {0s, 10s, 30s, 59s}) EXPECT_FALSE(cap->try_take(client, kStart + at));
  EXPECT_FALSE(cap->try_take(client, kStart + 61s));
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_PRELOGIN_CAP_REACHED address=192.0.2.50 refused=1\n"
            "BRELLIX_PRELOGIN_CAP_REACHED address=192.0.2.50 refused=4\n");
  EXPECT_EQ(PreloginCapTesting::refused(*cap), 5u);
}

// A connected pair of sockets: `server` stands for the accepted connection,
// `client` for its peer, which sees the end when the server side is shut.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int server() const { return fds[0]; }
  bool client_sees_end() const {
    char byte = 0;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

// A connection from 192.0.2.(i + 1) with its slot, its tail holding one of
// `pool`'s permits, and its socket, made evictable as the accept loop makes
// it; the slot is empty when the cap refused it.
struct EvictableConnection {
  std::shared_ptr<PreloginSlot> slot;
  std::shared_ptr<ListenerConnectionTail> tail;
  SocketPair socket;
};

std::unique_ptr<EvictableConnection> evictable_connection(PreloginCap& cap, runtime::Semaphore& pool,
                                                          std::shared_ptr<std::atomic<std::uint64_t>> open, int i) {
  auto c = std::make_unique<EvictableConnection>();
  c->slot = cap.try_take(peer("192.0.2." + std::to_string(i + 1)), kStart);
  auto permit = pool.try_acquire();
  if (!c->slot || !permit) {
    c->slot.reset();
    return c;
  }
  c->tail = ListenerConnectionTail::make({boost::asio::ip::make_address("192.0.2.1"), 4000}, std::move(*permit),
                                         SharedTailParts::make(std::move(open), nullptr));
  c->slot->make_evictable(ListenerConnectionTail::permit_of(c->tail), c->socket.server());
  return c;
}

// When no permit is free, the oldest connection that has not logged in
// gives its permit up and is shut down; one that logged in, a kept one
// (a server link) and one that has ended (its tail gone, the permit given
// back with it) are passed over. The slot reaches the permit in the tail's
// block through a weak handle, so an evicted connection's later end gives
// nothing back a second time.
TEST(PreloginCap, TheOldestConnectionNotLoggedInIsEvictedForItsPermit) {
  auto cap = cap_with_limit(16);
  auto pool = runtime::Semaphore::create(5);
  ASSERT_TRUE(pool);
  auto open = std::make_shared<std::atomic<std::uint64_t>>(5);
  std::vector<std::unique_ptr<EvictableConnection>> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(evictable_connection(*cap, *pool, open, i));
    ASSERT_TRUE(connections.back()->slot);
  }
  EXPECT_FALSE(pool->try_acquire());
  connections[0]->slot->release();  // logged in
  connections[1]->slot->keep();     // a server link
  connections[2]->tail.reset();     // ended; its slot not yet given back
  auto other = pool->try_acquire();  // the permit that came back, taken by another
  ASSERT_TRUE(other);

  ::testing::internal::CaptureStderr();
  auto first = cap->evict_oldest(kStart);
  ASSERT_TRUE(first);
  EXPECT_TRUE(connections[3]->socket.client_sees_end());
  EXPECT_FALSE(ListenerConnectionTail::permit_of(connections[3]->tail).lock()->take())
      << "the permit went to the new connection";
  for (int i : {0, 1, 4}) EXPECT_FALSE(connections[i]->socket.client_sees_end()) << i;
  // The evicted connection keeps its place under the cap until it ends.
  EXPECT_EQ(PreloginCapTesting::held(*cap, peer("192.0.2.4")), 1u);

  auto second = cap->evict_oldest(kStart + 1s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(connections[4]->socket.client_sees_end());
  EXPECT_FALSE(cap->evict_oldest(kStart + 2s)) << "nobody left to evict";
  EXPECT_FALSE(connections[0]->socket.client_sees_end());
  EXPECT_FALSE(connections[1]->socket.client_sees_end());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_PRELOGIN_EVICTED evicted=1\n");
  EXPECT_EQ(PreloginCapTesting::evicted(*cap), 2u);

  // The evicted connections end: their permits are the new ones' now.
  connections[3]->tail.reset();
  connections[4]->tail.reset();
  EXPECT_FALSE(pool->try_acquire());
  // The permits handed on are real ones: given back, they free the pool.
  first.reset();
  EXPECT_TRUE(pool->try_acquire());
  EXPECT_EQ(open->load(), 2u) << "each ended tail counted itself out once";
}

// Slots that leave the eviction order from its middle or its newest end
// leave it whole: the connections still waiting are evicted oldest first,
// a later one after them, and none twice.
TEST(PreloginCap, SlotsLeavingTheOrderAnywhereKeepTheRestOldestFirst) {
  auto cap = cap_with_limit(16);
  auto pool = runtime::Semaphore::create(4);
  ASSERT_TRUE(pool);
  auto open = std::make_shared<std::atomic<std::uint64_t>>(4);
  std::vector<std::unique_ptr<EvictableConnection>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(evictable_connection(*cap, *pool, open, i));
  connections[1]->slot->release();  // the middle one logs in
  connections[2]->slot->release();  // and the newest
  connections.push_back(evictable_connection(*cap, *pool, open, 3));
  for (const auto& c : connections) ASSERT_TRUE(c->slot);
  std::vector<std::optional<runtime::SemaphorePermit>> taken;
  for (int i : {0, 3}) {
    taken.push_back(cap->evict_oldest(kStart));
    ASSERT_TRUE(taken.back()) << i;
    EXPECT_TRUE(connections[i]->socket.client_sees_end()) << i;
  }
  EXPECT_FALSE(cap->evict_oldest(kStart)) << "nobody left to evict";
  for (int i : {1, 2}) EXPECT_FALSE(connections[i]->socket.client_sees_end()) << i;
}

// A slot given back before it is made evictable is never evicted.
TEST(PreloginCap, ASlotGivenBackIsNotMadeEvictable) {
  auto cap = cap_with_limit(16);
  auto pool = runtime::Semaphore::create(1);
  ASSERT_TRUE(pool);
  auto slot = cap->try_take(peer("192.0.2.9"), kStart);
  ASSERT_TRUE(slot);
  slot->release();
  auto permit = pool->try_acquire();
  ASSERT_TRUE(permit);
  SocketPair socket;
  auto held = std::make_shared<HeldPermit>(std::move(*permit));
  slot->make_evictable(held, socket.server());
  EXPECT_FALSE(cap->evict_oldest(kStart));
  EXPECT_FALSE(socket.client_sees_end());
}

}  // namespace
}  // namespace brellix::listener

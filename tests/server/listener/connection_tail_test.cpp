// A connection's tail and the plain stream made in its block: the tail's end
// gives back the permit and the open-connection count at once, whether the
// stream has gone before it or still lingers; a lingering stream keeps its
// place at the close gate (and its socket open) until it goes; the
// pre-login slot's weak handle takes the permit only while the tail lives.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "listener/classify.h"
#include "listener/connection_tail.h"
#include "listener/prelogin_cap.h"
#include "runtime/semaphore.h"

namespace brellix::listener {
namespace {

namespace asio = boost::asio;

struct Pair {
  asio::io_context io;
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket server{io};
  Pair() {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
};

// Whether the client end sees the server end closed (end of stream) within
// a second: real time, since the end is the kernel's.
bool closed_by_peer(asio::ip::tcp::socket& client) {
  pollfd poll_fd{client.native_handle(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 1000) != 1) return false;
  char byte = 0;
  return ::recv(client.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
}

bool still_open(asio::ip::tcp::socket& client) {
  pollfd poll_fd{client.native_handle(), POLLIN, 0};
  return ::poll(&poll_fd, 1, 50) == 0;
}

struct Ends {
  std::shared_ptr<runtime::Semaphore> pool;
  std::shared_ptr<std::atomic<std::uint64_t>> open = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<ListenerConnectionTail> tail;
  Ends() {
    auto made = runtime::Semaphore::create(1);
    pool = std::make_shared<runtime::Semaphore>(std::move(*made));
    auto permit = pool->try_acquire();
    tail = ListenerConnectionTail::make("127.0.0.1:1", std::move(*permit), open);
  }
};

struct Case {
  const char* name;
  std::uint64_t gate_capacity;
  bool stream_goes_first;
  // After the tail's end, before the stream goes.
  bool open_after_tail;
  std::uint64_t held_after_tail;
};

constexpr Case kCases[] = {
    {"the session deletes the stream first", 1, true, false, 0},
    {"the stream lingers past the tail: kept open at the gate", 1, false, true, 1},
    {"the stream lingers past the tail, gate full: closed at once", 0, false, false, 0},
};

TEST(ConnectionTail, TheTailsEndGivesItsPartsBackWhicheverOfItAndItsStreamGoesFirst) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    Ends ends;
    auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(c.gate_capacity);
    GatedStream gated = ListenerConnectionTail::gate_plain_stream(ends.tail, std::move(pair.server));
    ASSERT_TRUE(gated.stream);
    EXPECT_FALSE(gated.hold) << "the tail keeps the hold of a stream made in its block";
    ASSERT_GE(gated.stream->direct_write_socket(), 0);
    ClientSessionStart start;
    start.close_gate = gate;
    ends.tail->keep_until_end(std::move(start));
    EXPECT_EQ(ends.pool->available_permits(), 0u);

    if (c.stream_goes_first) {
      gated.stream.reset();
      EXPECT_TRUE(closed_by_peer(pair.client));
      EXPECT_EQ(ends.pool->available_permits(), 0u) << "the permit stays until the tail's end";
      EXPECT_EQ(ends.open->load(), 1u);
    }
    ends.tail.reset();
    EXPECT_EQ(ends.pool->available_permits(), 1u) << "the permit goes back at the tail's end";
    EXPECT_EQ(ends.open->load(), 0u);
    EXPECT_EQ(gate->held(), c.held_after_tail);
    if (c.stream_goes_first) continue;

    if (c.open_after_tail) {
      EXPECT_TRUE(still_open(pair.client));
      // The lingering stream still writes: its socket and hold outlive the tail.
      const std::uint8_t byte = 7;
      EXPECT_EQ(gated.stream->try_write({&byte, 1}), 1u);
      char got = 0;
      EXPECT_EQ(::recv(pair.client.native_handle(), &got, 1, 0), 1);
      EXPECT_EQ(got, 7);
    } else {
      EXPECT_TRUE(closed_by_peer(pair.client));
    }
    gated.stream.reset();
    EXPECT_EQ(gate->held(), 0u) << "the stream's end gives its place back";
    if (c.open_after_tail) EXPECT_TRUE(closed_by_peer(pair.client));
  }
}

// The pre-login slot holds the permit weakly: an eviction takes it while the
// connection lives (its tail's end then gives nothing back twice), and takes
// nothing once the tail has ended and given it back itself.
TEST(ConnectionTail, TheSlotsHandleTakesThePermitOnlyWhileTheTailLives) {
  using namespace std::chrono_literals;
  const runtime::SteadyTime start{};
  for (bool evict_while_alive : {true, false}) {
    SCOPED_TRACE(evict_while_alive ? "evicted while alive" : "evicted after the end");
    Pair pair;
    Ends ends;
    auto cap = std::make_shared<PreloginCap>([] { return std::uint64_t{0}; });
    auto slot = cap->try_take(session_command::PeerAddress::v4({192, 0, 2, 1}, 1), start);
    ASSERT_TRUE(slot);
    slot->make_evictable(ListenerConnectionTail::permit_of(ends.tail), pair.server.native_handle());
    if (evict_while_alive) {
      auto taken = cap->evict_oldest(start);
      ASSERT_TRUE(taken.has_value());
      ends.tail.reset();
      EXPECT_EQ(ends.pool->available_permits(), 0u) << "the evicted permit is the new connection's";
      taken.reset();
      EXPECT_EQ(ends.pool->available_permits(), 1u);
    } else {
      ends.tail.reset();
      EXPECT_EQ(ends.pool->available_permits(), 1u);
      EXPECT_FALSE(cap->evict_oldest(start + 1s).has_value());
      EXPECT_EQ(ends.pool->available_permits(), 1u);
    }
    EXPECT_EQ(ends.open->load(), 0u);
  }
}

}  // namespace
}  // namespace brellix::listener

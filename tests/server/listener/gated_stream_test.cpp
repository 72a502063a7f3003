// A plain stream and its linger hold: whichever closes first closes the
// socket once; the hold admits a stream still open to the close gate, or
// closes it at once when the gate is full; the stream's end gives the place
// back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "listener/gated_stream.h"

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
// a second.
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

struct Case {
  const char* name;
  std::uint64_t gate_capacity;
  bool stream_closes_first;
  // After the hold's admission, before the stream goes.
  bool open_after_admit;
  std::uint64_t held_after_admit;
};

constexpr Case kCases[] = {
    {"gate full: the hold closes at once", 0, false, false, 0},
    {"gate has room: kept open, one place taken", 1, false, true, 1},
    {"closed by the stream first: no place taken", 1, true, false, 0},
};

TEST(GatedStream, TheHoldAndTheStreamCloseTheSocketOnceAndGiveTheGatesPlaceBack) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(c.gate_capacity);
    GatedStream gated = gate_plain_stream(std::move(pair.server));
    ASSERT_GE(gated.stream->direct_write_socket(), 0);
    EXPECT_TRUE(gated.stream->waits_for_readable());
    if (c.stream_closes_first) gated.stream->close();
    gated.hold->admit(gate);
    EXPECT_EQ(gate->held(), c.held_after_admit);
    if (c.open_after_admit) {
      EXPECT_TRUE(still_open(pair.client));
    } else {
      EXPECT_TRUE(closed_by_peer(pair.client));
    }
    // The stream's end closes through the hold: once, and the place goes
    // back; the hold outlives the stream without touching it again.
    gated.stream.reset();
    EXPECT_EQ(gate->held(), 0u);
    if (c.open_after_admit) {
      EXPECT_TRUE(closed_by_peer(pair.client));
    }
    gated.hold->admit(gate);
    EXPECT_EQ(gate->held(), 0u);
  }
}

// The stream's close and the hold's admission race on two threads: whichever
// runs first, the socket ends closed and no place is left taken at the gate
// (an admission that took its place after the close had given it back would
// keep it for good).
TEST(GatedStream, ACloseRacingTheAdmissionLeavesNoPlaceTaken) {
  auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(1000);
  for (int round = 0; round < 200; ++round) {
    Pair pair;
    GatedStream gated = gate_plain_stream(std::move(pair.server));
    std::atomic<bool> ready{false};
    std::atomic<bool> go{false};
    std::thread closer([&] {
      ready.store(true);
      while (!go.load()) {
      }
      gated.stream->close();
    });
    while (!ready.load()) {
    }
    go.store(true);
    gated.hold->admit(gate);
    closer.join();
    ASSERT_EQ(gate->held(), 0u) << round;
    ASSERT_TRUE(closed_by_peer(pair.client)) << round;
    gated.stream.reset();
    ASSERT_EQ(gate->held(), 0u) << round;
  }
}

// A ticket moved onto one that holds a place gives that place back first: a
// plain member move would drop the replaced ticket's gate without counting
// its place out, and the gate would stay one place fuller for good.
TEST(GatedStream, ATicketMovedOntoAnotherGivesThatOnesPlaceBack) {
  auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(4);
  {
    auto first = gate->try_enter();
    auto second = gate->try_enter();
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_EQ(gate->held(), 2u);
    *first = std::move(*second);
    EXPECT_EQ(gate->held(), 1u);
    *first = open_nap_tls::DetachedCloseGate::Ticket();
    EXPECT_EQ(gate->held(), 0u);
  }
  EXPECT_EQ(gate->held(), 0u);
}

}  // namespace
}  // namespace brellix::listener

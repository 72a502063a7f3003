// A plain stream and its linger hold, made alone or in a connection's tail:
// whichever closes first closes the socket once; the hold's admission (by its
// keeper, or by the tail's end) admits a stream still open to the close gate,
// or closes it at once when the gate is full; the stream's end gives the
// place back. The tail's end gives back the connection's permit and count at
// once, whether its stream has gone before it or still lingers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <utility>
#include <string>

#include "listener/classify.h"
#include "listener/connection_tail.h"
#include "listener/gated_stream.h"
#include "runtime/semaphore.h"
#include "session_command/peer_endpoint.h"
#include "server/listener/tcp_pair.h"

namespace brellix::listener {
namespace {

using testing::closed_by_peer;
using testing::still_open;
using Pair = testing::TcpPair;

// One stream with its hold in either form. In a tail, the hold is admitted
// by the tail's end to the gate of the tail's listener (`gate`), which is
// watched through the connection's permit (of a pool of one) and its
// open-connection count.
class Held {
 public:
  Held(bool in_tail, boost::asio::ip::tcp::socket socket, std::shared_ptr<open_nap_tls::DetachedCloseGate> gate) {
    if (!in_tail) {
      gated_ = gate_plain_stream(std::move(socket));
      return;
    }
    pool_ = std::make_shared<runtime::Semaphore>(std::move(*runtime::Semaphore::create(1)));
    auto shared = SharedTailParts::make(open_, std::move(gate));
    tail_ = ListenerConnectionTail::make(socket.remote_endpoint(), std::move(*pool_->try_acquire()), std::move(shared));
    gated_ = ListenerConnectionTail::gate_plain_stream(tail_, std::move(socket));
    EXPECT_FALSE(gated_.hold) << "the tail keeps the hold of a stream made in its block";
  }

  session::ClientStream& stream() { return *gated_.stream; }
  void delete_stream() { gated_.stream.reset(); }
  bool in_tail() const { return pool_ != nullptr; }
  // The connection's permit and count are still taken (always, alone).
  bool connection_held() const { return !pool_ || (pool_->available_permits() == 0 && open_->load() == 1); }

  // `gate` is the one the tail was made with, or none (its session's start
  // was handed none: what lingers is closed).
  void admit(const std::shared_ptr<open_nap_tls::DetachedCloseGate>& gate) {
    if (!tail_) {
      gated_.hold->admit(gate);
      return;
    }
    ClientSessionStart start;
    start.close_gate = gate;
    tail_->keep_until_end(std::move(start));
    tail_.reset();
    EXPECT_EQ(pool_->available_permits(), 1u) << "the permit goes back at the tail's end";
    EXPECT_EQ(open_->load(), 0u);
  }
  // A second admission after the stream has gone: only a hold kept apart
  // from a tail can be admitted again.
  void admit_again(const std::shared_ptr<open_nap_tls::DetachedCloseGate>& gate) {
    if (gated_.hold) gated_.hold->admit(gate);
  }

 private:
  std::shared_ptr<runtime::Semaphore> pool_;
  std::shared_ptr<std::atomic<std::uint64_t>> open_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<ListenerConnectionTail> tail_;
  GatedStream gated_;
};

enum class First : std::uint8_t { Admission, StreamClose, StreamDelete };

struct Case {
  const char* name;
  std::uint64_t gate_capacity;
  First first;
  // After the admission, before the stream goes.
  bool open_after_admit;
  std::uint64_t held_after_admit;
};

constexpr Case kCases[] = {
    {"gate full: the hold closes at once", 0, First::Admission, false, 0},
    {"gate has room: kept open, one place taken", 1, First::Admission, true, 1},
    {"closed by the stream first: no place taken", 1, First::StreamClose, false, 0},
    {"deleted by the session first: no place taken", 1, First::StreamDelete, false, 0},
};

TEST(GatedStream, TheHoldAndTheStreamCloseTheSocketOnceAndGiveTheGatesPlaceBack) {
  for (bool in_tail : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(in_tail ? "in a tail: " : "alone: ") + c.name);
      Pair pair;
      auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(c.gate_capacity);
      Held held(in_tail, std::move(pair.server), gate);
      ASSERT_GE(held.stream().direct_write_socket(), 0);
      EXPECT_TRUE(held.stream().waits_for_readable());
      if (c.first == First::StreamClose) held.stream().close();
      if (c.first == First::StreamDelete) {
        held.delete_stream();
        EXPECT_TRUE(closed_by_peer(pair.client));
        EXPECT_TRUE(held.connection_held()) << "the tail outlives its stream";
      }
      held.admit(gate);
      EXPECT_EQ(gate->held(), c.held_after_admit);
      if (c.open_after_admit) {
        EXPECT_TRUE(still_open(pair.client));
        // The lingering stream still writes: its socket outlives the admission.
        const std::uint8_t byte = 7;
        EXPECT_EQ(held.stream().try_write({&byte, 1}), 1u);
        char got = 0;
        EXPECT_EQ(::recv(pair.client.native_handle(), &got, 1, 0), 1);
        EXPECT_EQ(got, 7);
      } else if (c.first != First::StreamDelete) {
        EXPECT_TRUE(closed_by_peer(pair.client));
      }
      // The stream's end closes through the hold: once, and the place goes
      // back; a hold that outlives the stream does not touch it again.
      held.delete_stream();
      EXPECT_EQ(gate->held(), 0u);
      if (c.open_after_admit) {
        EXPECT_TRUE(closed_by_peer(pair.client));
      }
      held.admit_again(gate);
      EXPECT_EQ(gate->held(), 0u);
    }
  }
}

// A tail admits what lingers to its listener's gate only when the session's
// start handed the connection that gate: after a start without one, the
// stream takes no place at the gate, however much room it has, and closes
// with its owner.
TEST(GatedStream, ATailAdmitsToItsListenersGateOnlyWhenTheStartHandedIt) {
  auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(4);
  for (bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "handed the gate" : "handed none");
    Pair pair;
    Held held(true, std::move(pair.server), gate);
    held.admit(handed ? gate : nullptr);
    EXPECT_EQ(gate->held(), handed ? 1u : 0u);
    EXPECT_TRUE(still_open(pair.client));
    held.delete_stream();
    EXPECT_TRUE(closed_by_peer(pair.client));
    EXPECT_EQ(gate->held(), 0u);
  }
}

// The stream's close and the hold's admission race on two threads: whichever
// runs first, the socket ends closed and no place is left taken at the gate
// (an admission that took its place after the close had given it back would
// keep it for good).
TEST(GatedStream, ACloseRacingTheAdmissionLeavesNoPlaceTaken) {
  auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(1000);
  for (bool in_tail : {false, true}) {
    SCOPED_TRACE(in_tail ? "in a tail" : "alone");
    for (int round = 0; round < 200; ++round) {
      Pair pair;
      Held held(in_tail, std::move(pair.server), gate);
      std::atomic<bool> ready{false};
      std::atomic<bool> go{false};
      std::thread closer([&] {
        ready.store(true);
        while (!go.load()) {
        }
        held.stream().close();
      });
      while (!ready.load()) {
      }
      go.store(true);
      held.admit(gate);
      closer.join();
      ASSERT_EQ(gate->held(), 0u) << round;
      ASSERT_TRUE(closed_by_peer(pair.client)) << round;
      held.delete_stream();
      ASSERT_EQ(gate->held(), 0u) << round;
    }
  }
}

// The block of a stream made in a tail goes with the later of the stream's
// deletion and the tail's end, in either order: kept after both, it would
// grow the heap by a block per connection. Counted over many connections,
// so that what the allocator and the sockets keep in caches is not mistaken
// for it.
TEST(GatedStream, ATailsBlockGoesWithTheLaterOfItsStreamAndItsTail) {
  constexpr int kConnections = 300;
  for (bool stream_first : {true, false}) {
    SCOPED_TRACE(stream_first ? "the stream goes first" : "the tail goes first");
    auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(kConnections);
    auto run = [&] {
      Pair pair;
      Held held(true, std::move(pair.server), gate);
      if (stream_first) held.delete_stream();
      held.admit(gate);
      held.delete_stream();
    };
    run();  // the first connection fills what is cached for all the others
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < kConnections; ++i) run();
    const std::size_t after = ::mallinfo2().uordblks;
    EXPECT_LT(after, before + kConnections * sizeof(ListenerConnectionTail) / 4) << before << " -> " << after;
    EXPECT_EQ(gate->held(), 0u);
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

// A tail keeps only its peer's IPv6 scope; the failure line joins it to the
// address it is told (the connection's, as accept gave it) and names the
// endpoint the tail was made with: an IPv4 peer, an IPv6 one, one with its
// scope, an IPv4-mapped one, and none at all.
TEST(ConnectionTail, TheFailureLineNamesThePeerItWasMadeWith) {
  namespace ip = boost::asio::ip;
  ip::address_v6::bytes_type link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
  const std::vector<std::pair<ip::tcp::endpoint, std::string>> cases = {
      {{ip::make_address("192.0.2.7"), 4000}, "192.0.2.7:4000"},
      {{ip::make_address("2001:db8::1"), 8888}, "2001:db8::1:8888"},
      // The scope is printed as its interface's name where it has one.
      {{ip::address_v6(link_local, 3), 6699}, endpoint_text({ip::address_v6(link_local, 3), 6699})},
      {{ip::make_address("::ffff:198.51.100.4"), 65535}, "::ffff:198.51.100.4:65535"},
      {ip::tcp::endpoint(), "-"},
  };
  auto pool = std::make_shared<runtime::Semaphore>(std::move(*runtime::Semaphore::create(1)));
  for (const auto& [peer, text] : cases) {
    auto tail = ListenerConnectionTail::make(
        peer, std::move(*pool->try_acquire()),
        SharedTailParts::make(std::make_shared<std::atomic<std::uint64_t>>(1), nullptr));
    std::optional<session_command::PeerAddress> address;
    if (peer != ip::tcp::endpoint()) address = session_command::peer_address_of(peer);
    ::testing::internal::CaptureStderr();
    tail->failed(address, "boom");
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("BRELLIX_LISTENER_CONNECTION_FAILED peer=" + text + " error=boom"), std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace brellix::listener

// Plain TCP streams: a socket of a worker's context moved onto that worker's
// executor type keeps its reactor registration (readiness waits complete,
// reads, writes and the close reach the peer); a socket of any other
// executor is left as it is and serves the same way.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "session/plain_tcp_stream.h"

namespace brellix::session {
namespace {

namespace asio = boost::asio;

struct Case {
  const char* name;
  bool strand;
  bool moved;
};

constexpr Case kCases[] = {
    {"a worker context's executor: moved onto its type", false, true},
    {"a strand: left as it is", true, false},
};

struct WaitResult {
  bool done = false;
  boost::system::error_code error;
};

void on_readable(const std::shared_ptr<void>& owner, const boost::system::error_code& error) {
  auto* result = static_cast<WaitResult*>(owner.get());
  result->done = true;
  result->error = error;
}

std::string read_peer(asio::ip::tcp::socket& peer) {
  pollfd poll_fd{peer.native_handle(), POLLIN, 0};
  if (::poll(&poll_fd, 1, 1000) != 1) return "<nothing>";
  std::array<char, 64> bytes{};
  const ssize_t got = ::recv(peer.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (got < 0) return "<error>";
  return std::string(bytes.data(), static_cast<std::size_t>(got));
}

TEST(PlainTcpStream, AWorkerSocketKeepsItsRegistrationAndAnyOtherIsLeftAsItIs) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    asio::any_io_executor executor = io.get_executor();
    if (c.strand) executor = asio::make_strand(io);
    asio::ip::tcp::socket accepted = acceptor.accept(executor);
    // Registered with the reactor before the move, as an accepted socket
    // that a first read waited on is.
    accepted.non_blocking(true);
    const int handle = accepted.native_handle();

    auto worker = take_worker_socket(accepted);
    ASSERT_EQ(worker.has_value(), c.moved);
    std::unique_ptr<ClientStream> stream;
    if (worker) {
      EXPECT_FALSE(accepted.is_open());
      EXPECT_EQ(worker->native_handle(), handle);
      stream = std::make_unique<WorkerTcpStream>(std::move(*worker));
    } else {
      ASSERT_TRUE(accepted.is_open());
      stream = std::make_unique<PlainTcpStream>(std::move(accepted));
    }
    EXPECT_EQ(stream->direct_write_socket(), handle);

    // A readiness wait completes once the peer writes, not before.
    auto result = std::make_shared<WaitResult>();
    stream->start_wait_readable_held(result, &on_readable);
    io.poll();
    EXPECT_FALSE(result->done);
    asio::write(peer, asio::buffer(std::string("ping")));
    for (int turn = 0; turn < 100 && !result->done; ++turn) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(result->done);
    EXPECT_FALSE(result->error);

    std::array<std::byte, 16> into{};
    boost::system::error_code error;
    const std::size_t got = stream->read_now(into, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(into.data()), got), "ping");

    const std::string reply = "pong";
    EXPECT_EQ(stream->try_write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}), reply.size());
    EXPECT_EQ(read_peer(peer), reply);

    // A wait still pending at the close ends with an error, and the peer
    // sees the end of the stream.
    auto pending = std::make_shared<WaitResult>();
    stream->start_wait_readable_held(pending, &on_readable);
    stream->close();
    io.restart();
    for (int turn = 0; turn < 100 && !pending->done; ++turn) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(pending->done);
    EXPECT_TRUE(pending->error);
    EXPECT_EQ(read_peer(peer), "");
  }
}

}  // namespace
}  // namespace brellix::session

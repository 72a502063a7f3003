// Plain TCP streams: a socket of a worker's context moved onto that worker's
// executor type keeps its reactor registration (readiness waits complete,
// reads, writes and the close reach the peer); a socket of any other
// executor is left as it is and serves the same way.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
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
#include <string_view>

#include "runtime/buffered_reader.h"
#include "runtime/waker.h"
#include "session/plain_tcp_stream.h"

namespace brellix::session {
namespace {

namespace asio = boost::asio;

struct Case {
  const char* name;
  bool strand;
  bool moved;
  // The waits are made in the room their owner keeps.
  bool room;
};

constexpr Case kCases[] = {
    {"a worker context's executor: moved onto its type", false, true, false},
    {"a strand: left as it is", true, false, false},
    {"a worker context's executor, its waits in their owner's room", false, true, true},
    {"a strand, its waits in their owner's room", true, false, true},
};

// One readiness wait's result: what its read step read, through the stream
// as the session's reader reads it.
struct WaitResult {
  // The room the wait may be made in, kept by its owner as the reader's is.
  runtime::ReadableStream::ReadyWaitRoom room;
  ClientStream* stream = nullptr;
  int steps = 0;
  std::string read;
  bool done = false;
  boost::system::error_code error;
};

runtime::ReadableStream::ReadyRead read_step(const std::shared_ptr<void>& owner) {
  using ReadyRead = runtime::ReadableStream::ReadyRead;
  auto* result = static_cast<WaitResult*>(owner.get());
  ++result->steps;
  std::array<std::byte, 16> into{};
  boost::system::error_code error;
  const std::size_t got = result->stream->read_now(into, error);
  if (error == asio::error::would_block) return ReadyRead::Waiting;
  result->read.append(reinterpret_cast<const char*>(into.data()), got);
  return got < into.size() ? ReadyRead::Drained : ReadyRead::Done;
}

void on_readable(const std::shared_ptr<void>& owner, const boost::system::error_code& error) {
  auto* result = static_cast<WaitResult*>(owner.get());
  result->done = true;
  result->error = error;
}

constexpr runtime::ReadableStream::ReadyCalls kWaitCalls{&read_step, &on_readable};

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

    // A readiness wait completes once the peer writes, not before, with
    // what its step read.
    auto wait = [&](std::shared_ptr<WaitResult> result) {
      result->stream = stream.get();
      stream->start_read_when_readable(result, c.room ? &result->room : nullptr, kWaitCalls);
      return result;
    };
    auto finish = [&](const std::shared_ptr<WaitResult>& result) {
      io.restart();
      for (int turn = 0; turn < 100 && !result->done; ++turn) io.run_one_for(std::chrono::milliseconds(10));
      return result->done;
    };
    auto result = wait(std::make_shared<WaitResult>());
    io.poll();
    EXPECT_FALSE(result->done);
    asio::write(peer, asio::buffer(std::string("ping")));
    ASSERT_TRUE(finish(result));
    EXPECT_FALSE(result->error);
    EXPECT_EQ(result->read, "ping");

    std::array<std::byte, 16> into{};
    boost::system::error_code error;
    const std::string reply = "pong";
    EXPECT_EQ(stream->try_write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}), reply.size());
    EXPECT_EQ(read_peer(peer), reply);

    // A read that finds nothing says so; the next, with the same error
    // code passed in, still reads what came since.
    auto readable = [&] {
      pollfd poll_fd{handle, POLLIN, 0};
      return ::poll(&poll_fd, 1, 1000) == 1;
    };
    EXPECT_EQ(stream->read_now(into, error), 0u);
    EXPECT_EQ(error, asio::error::would_block);
    asio::write(peer, asio::buffer(std::string("one")));
    ASSERT_TRUE(readable());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(into.data()), stream->read_now(into, error)), "one");
    EXPECT_FALSE(error);

    // Bytes that come after a read emptied the socket and before the next
    // wait end that wait, whether the reactor saw them come with no wait
    // queued or sees them only once the wait is; a wait that follows a read
    // which emptied the socket reads nothing until bytes come.
    asio::write(peer, asio::buffer(std::string("two")));
    ASSERT_TRUE(readable());
    {
      auto busy = asio::make_work_guard(io);
      io.restart();
      io.poll();
    }
    auto seen = wait(std::make_shared<WaitResult>());
    ASSERT_TRUE(finish(seen));
    EXPECT_EQ(seen->read, "two");
    auto quiet = wait(std::make_shared<WaitResult>());
    EXPECT_EQ(quiet->steps, 0);
    asio::write(peer, asio::buffer(std::string("three")));
    ASSERT_TRUE(finish(quiet));
    EXPECT_EQ(quiet->read, "three");

    // A wait still pending at the close ends with an error, with no read,
    // and the peer sees the end of the stream.
    auto pending = wait(std::make_shared<WaitResult>());
    stream->close();
    ASSERT_TRUE(finish(pending));
    EXPECT_TRUE(pending->error);
    EXPECT_EQ(pending->read, "");
    EXPECT_EQ(read_peer(peer), "");
  }
}

// The session's reader over a worker's socket, as a session reads it: a
// burst far larger than one read, reads that fill their buffer exactly
// (the socket then still holds bytes, which the next wait must not miss),
// short writes one at a time, and the end of the stream; each written
// before the reader waits, and while it waits (its reactor has seen the
// socket empty, and sees the bytes come). Every byte comes, in order, and
// nothing hangs.
TEST(PlainTcpStream, TheReaderGetsEveryByteThroughItsReadinessWaits) {
  constexpr std::size_t kChunk = 16 * 1024;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept(io.get_executor());
  auto worker = take_worker_socket(accepted);
  ASSERT_TRUE(worker.has_value());
  WorkerTcpStream stream(std::move(*worker));
  runtime::BufferedReader reader(stream, kChunk, std::make_shared<runtime::BufferedReader::StateRoom>());
  const runtime::Waker waker = std::make_shared<runtime::ThreadWaker>();

  // Takes until `count` bytes came or the stream failed; `send`, when
  // given, is written once the reader waits and its reactor has looked.
  auto take = [&](std::size_t count, boost::system::error_code& error, std::string_view send = {}) {
    std::string got;
    for (int turn = 0; got.size() < count && turn < 10'000; ++turn) {
      runtime::BufferedReader::Arm arm(reader, kChunk);
      arm.arm(waker);
      if (turn == 0 && !send.empty()) {
        io.restart();
        io.poll();
        asio::write(peer, asio::buffer(send.data(), send.size()));
      }
      while (reader.retained() == 0 && reader.read_in_flight()) {
        // Out of work between reads: the context stops until restarted.
        if (io.stopped()) io.restart();
        if (io.run_one_for(std::chrono::seconds(2)) == 0) return got + "<hang>";
      }
      auto taken = reader.take(kChunk);
      if (!taken) continue;
      if (taken->error) {
        error = taken->error;
        break;
      }
      got.append(reinterpret_cast<const char*>(taken->bytes.data()), taken->bytes.size());
    }
    return got;
  };

  std::string burst(40'000, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>((i * 7) % 251);
  boost::system::error_code error;
  for (std::size_t size : {burst.size(), runtime::BufferedReader::kQuietReadBytes,
                           runtime::BufferedReader::kQuietReadBytes + 1, kChunk,
                           kChunk + runtime::BufferedReader::kQuietReadBytes,
                           std::size_t{3}, std::size_t{3}}) {
    SCOPED_TRACE(size);
    asio::write(peer, asio::buffer(burst.data(), size));
    EXPECT_EQ(take(size, error), burst.substr(0, size));
    EXPECT_FALSE(error);
    const std::string_view sent(burst.data(), size);
    EXPECT_EQ(take(size, error, sent), sent);
    EXPECT_FALSE(error);
  }
  peer.close();
  EXPECT_EQ(take(1, error), "");
  EXPECT_EQ(error, asio::error::eof);
  stream.close();
}

}  // namespace
}  // namespace brellix::session

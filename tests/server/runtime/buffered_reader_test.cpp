#include "runtime/buffered_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "buffered_reader_testing.h"
#include "run_task.h"
#include "socket_stream.h"
#include "testkit/take_source.h"

namespace brellix::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kChunk = 16 * 1024;

using brellix::testing::SocketStream;
using brellix::testing::TakeSource;

struct Collected {
  std::string bytes;
  bool block_seen = false;
  boost::system::error_code error;
};

// Takes until `count` bytes arrived or the stream failed, noting whether the
// chunk-sized block was held on the way.
Awaitable<Collected> collect(BufferedReader* reader, std::size_t count) {
  Collected out;
  while (out.bytes.size() < count) {
    auto taken = co_await wait_for(TakeSource(*reader, kChunk));
    if (taken.error) {
      out.error = taken.error;
      break;
    }
    out.bytes.append(reinterpret_cast<const char*>(taken.bytes.data()), taken.bytes.size());
    out.block_seen = out.block_seen || BufferedReaderTesting::holds_block(*reader);
  }
  co_return out;
}

struct LoopbackPair {
  explicit LoopbackPair(asio::any_io_executor executor)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), client(executor), server(executor) {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

bool wait_until(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A read waiting on a quiet socket holds no block (and, waiting for
// readiness, no buffer at all); a burst far larger than the quiet read is
// read whole and in order through the block, which goes back once the burst
// is over and the next read waits again. Both forms of stream.
TEST(BufferedReader, QuietReadsHoldNoBlockAndABurstArrivesWholeInOrder) {
  for (SocketStream::Form form : {SocketStream::Form::Reads, SocketStream::Form::Readiness}) {
    const bool readiness = form == SocketStream::Form::Readiness;
    SCOPED_TRACE(readiness ? "readiness" : "reads");
    Scheduler scheduler(testing::workers(2));
    LoopbackPair pair(scheduler.executor());
    SocketStream stream(pair.server, form);
    BufferedReader reader(stream, kChunk);

    std::string burst(40'000, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>((i * 7) % 251);

    for (int round = 0; round < 2; ++round) {
      auto future = testing::start_task(scheduler, collect(&reader, burst.size()));
      ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
      EXPECT_FALSE(BufferedReaderTesting::holds_block(reader)) << round;
      EXPECT_EQ(BufferedReaderTesting::holds_buffer(reader), !readiness) << round;
      asio::write(pair.client, asio::buffer(burst));
      auto collected = testing::finish(future);
      ASSERT_TRUE(collected);
      EXPECT_FALSE(collected->error);
      EXPECT_EQ(collected->bytes, burst) << round;
      EXPECT_TRUE(collected->block_seen) << round;
    }

    // Input that fits the quiet read, right at its size and around it.
    for (std::size_t size : {BufferedReader::kQuietReadBytes - 1, BufferedReader::kQuietReadBytes,
                             BufferedReader::kQuietReadBytes + 1}) {
      auto future = testing::start_task(scheduler, collect(&reader, size));
      ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
      asio::write(pair.client, asio::buffer(burst.data(), size));
      auto collected = testing::finish(future);
      ASSERT_TRUE(collected);
      EXPECT_EQ(collected->bytes, burst.substr(0, size)) << size;
    }

    // The next wait is quiet again: the block is back, and the end of the
    // stream still arrives.
    auto end = testing::start_task(scheduler, collect(&reader, 1));
    ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
    EXPECT_FALSE(BufferedReaderTesting::holds_block(reader));
    EXPECT_EQ(BufferedReaderTesting::holds_buffer(reader), !readiness);
    EXPECT_EQ(reader.retained(), 0u);
    pair.client.close();
    auto ended = testing::finish(end);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, asio::error::eof);
    EXPECT_TRUE(ended->bytes.empty());
    pair.server.close();
  }
}

// A reader that goes while its readiness wait is pending: the wait ends
// (here: bytes arrive) after the reader, and reads nothing from the
// stream.
TEST(BufferedReader, AReadinessWaitEndingAfterItsReaderReadsNothing) {
  Scheduler scheduler(testing::workers(1));
  auto pair = std::make_unique<LoopbackPair>(scheduler.executor());
  SocketStream stream(pair->server, SocketStream::Form::Readiness);
  std::optional<BufferedReader> reader(std::in_place, stream, kChunk);
  auto armed = testing::start_task(scheduler, [](BufferedReader* reader) -> Awaitable<bool> {
    // Arms (the wait starts) and gives up at once: the wait stays pending.
    auto source = BufferedReader::Arm(*reader, kChunk);
    source.arm(std::make_shared<ThreadWaker>());
    co_return reader->read_in_flight();
  }(&*reader));
  EXPECT_EQ(testing::finish(armed), true);
  // The owner lets the reader go, then bytes arrive and the wait ends.
  auto gone = testing::start_task(scheduler, [](std::optional<BufferedReader>* reader) -> Awaitable<void> {
    reader->reset();
    co_return;
  }(&reader));
  ASSERT_TRUE(testing::finish(gone));
  asio::write(pair->client, asio::buffer(std::string("late bytes")));
  auto settled = testing::start_task(scheduler, [](asio::any_io_executor executor) -> Awaitable<void> {
    // Lets the wait's completion run on the socket's own thread.
    asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }(scheduler.executor()));
  ASSERT_TRUE(testing::finish(settled));
  EXPECT_EQ(stream.reads_now(), 0);
  pair->server.close();
  pair->client.close();
}

}  // namespace
}  // namespace brellix::runtime

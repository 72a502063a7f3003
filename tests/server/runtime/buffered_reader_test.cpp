#include "runtime/buffered_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
// chunk-sized block was held on the way; `taken_so_far`, if given, counts
// the bytes taken so far.
Awaitable<Collected> collect(BufferedReader* reader, std::size_t count,
                             std::atomic<std::size_t>* taken_so_far = nullptr) {
  Collected out;
  while (out.bytes.size() < count) {
    auto taken = co_await wait_for(TakeSource(*reader, kChunk));
    if (taken.error) {
      out.error = taken.error;
      break;
    }
    out.bytes.append(reinterpret_cast<const char*>(taken.bytes.data()), taken.bytes.size());
    out.block_seen = out.block_seen || BufferedReaderTesting::holds_block(*reader);
    if (taken_so_far) taken_so_far->store(out.bytes.size());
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

// A reader given a chunk beyond the most one read asks for reads at most
// that much at a time, and a burst of several such reads arrives whole and
// in order. Both forms of stream.
TEST(BufferedReader, AChunkBeyondTheLargestReadStillReadsABurstWhole) {
  for (SocketStream::Form form : {SocketStream::Form::Reads, SocketStream::Form::Readiness}) {
    for (std::size_t chunk : {BufferedReader::kMaxChunkBytes + 1, std::size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      Scheduler scheduler(testing::workers(2));
      LoopbackPair pair(scheduler.executor());
      SocketStream stream(pair.server, form);
      BufferedReader reader(stream, chunk, std::make_shared<BufferedReader::StateRoom>());
      std::string burst(200'000, '\0');
      for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>((i * 13) % 253);
      auto future = testing::start_task(scheduler, collect(&reader, burst.size()));
      ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
      asio::write(pair.client, asio::buffer(burst));
      auto collected = testing::finish(future);
      ASSERT_TRUE(collected);
      EXPECT_FALSE(collected->error);
      EXPECT_EQ(collected->bytes, burst);
    }
  }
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
    BufferedReader reader(stream, kChunk, std::make_shared<BufferedReader::StateRoom>());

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

// Input whose first part arrives alone, at the quiet read's size and around
// it, and whose rest comes only once the first is taken: nothing is lost or
// reordered across the two reads. Then the end of the stream or a reset
// while the reader waits quiet, and bytes followed at once by the end: each
// ends the input as the stream failed, after every byte.
TEST(BufferedReader, InputSplitAcrossReadsAndTheStreamsEndArriveWhole) {
  const std::size_t quiet = BufferedReader::kQuietReadBytes;
  for (SocketStream::Form form : {SocketStream::Form::Reads, SocketStream::Form::Readiness}) {
    SCOPED_TRACE(form == SocketStream::Form::Readiness ? "readiness" : "reads");
    struct Split {
      std::size_t first;
      std::size_t rest;
    };
    for (Split split : {Split{quiet - 1, 10}, Split{quiet, 1}, Split{quiet, 3 * quiet}, Split{quiet + 1, 10}}) {
      SCOPED_TRACE(split.first);
      Scheduler scheduler(testing::workers(2));
      LoopbackPair pair(scheduler.executor());
      SocketStream stream(pair.server, form);
      BufferedReader reader(stream, kChunk, std::make_shared<BufferedReader::StateRoom>());
      std::string input(split.first + split.rest, '\0');
      for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);

      std::atomic<std::size_t> taken{0};
      auto future = testing::start_task(scheduler, collect(&reader, input.size(), &taken));
      ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
      asio::write(pair.client, asio::buffer(input.data(), split.first));
      ASSERT_TRUE(wait_until([&] { return taken.load() == split.first && reader.read_in_flight(); }));
      asio::write(pair.client, asio::buffer(input.data() + split.first, split.rest));
      auto collected = testing::finish(future);
      ASSERT_TRUE(collected);
      EXPECT_FALSE(collected->error);
      EXPECT_EQ(collected->bytes, input);
      pair.server.close();
    }

    enum class End { Close, Reset, BytesThenClose };
    for (End end : {End::Close, End::Reset, End::BytesThenClose}) {
      SCOPED_TRACE(static_cast<int>(end));
      Scheduler scheduler(testing::workers(2));
      LoopbackPair pair(scheduler.executor());
      SocketStream stream(pair.server, form);
      BufferedReader reader(stream, kChunk, std::make_shared<BufferedReader::StateRoom>());
      // More than one quiet read takes.
      const std::string last(quiet + 5, 'z');
      auto future = testing::start_task(scheduler, collect(&reader, SIZE_MAX));
      ASSERT_TRUE(wait_until([&] { return reader.read_in_flight(); }));
      if (end == End::Reset) pair.client.set_option(asio::socket_base::linger(true, 0));
      if (end == End::BytesThenClose) asio::write(pair.client, asio::buffer(last));
      pair.client.close();
      auto collected = testing::finish(future);
      ASSERT_TRUE(collected);
      const boost::system::error_code expected = end == End::Reset
                                                     ? asio::error::make_error_code(asio::error::connection_reset)
                                                     : asio::error::make_error_code(asio::error::eof);
      EXPECT_EQ(collected->error, expected);
      EXPECT_EQ(collected->bytes, end == End::BytesThenClose ? last : "");
      pair.server.close();
    }
  }
}

// A reader that goes while its read is pending: the read ends (bytes
// arrive) after the reader. A readiness wait then reads nothing from the
// stream; a read in flight writes only its buffer, which the read itself
// holds, and starts no other read. Both forms of stream.
TEST(BufferedReader, AReadEndingAfterItsReaderTouchesOnlyWhatItHolds) {
  constexpr std::size_t kPast = 20;
  for (SocketStream::Form form : {SocketStream::Form::Reads, SocketStream::Form::Readiness}) {
    const bool readiness = form == SocketStream::Form::Readiness;
    SCOPED_TRACE(readiness ? "readiness" : "reads");
    Scheduler scheduler(testing::workers(1));
    LoopbackPair pair(scheduler.executor());
    SocketStream stream(pair.server, form);
    std::optional<BufferedReader> reader(std::in_place, stream, kChunk, std::make_shared<BufferedReader::StateRoom>());
    auto armed = testing::start_task(scheduler, [](BufferedReader* reader) -> Awaitable<bool> {
      // Arms (the read starts) and gives up at once: the read stays pending.
      auto source = BufferedReader::Arm(*reader, kChunk);
      source.arm(std::make_shared<ThreadWaker>());
      co_return reader->read_in_flight();
    }(&*reader));
    EXPECT_EQ(testing::finish(armed), true);
    // The owner lets the reader go, then bytes arrive and the read ends.
    auto gone = testing::start_task(scheduler, [](std::optional<BufferedReader>* reader) -> Awaitable<void> {
      reader->reset();
      co_return;
    }(&reader));
    ASSERT_TRUE(testing::finish(gone));
    // More than a quiet read takes: a read that went on would take the rest.
    asio::write(pair.client, asio::buffer(std::string(BufferedReader::kQuietReadBytes + kPast, 'x')));
    auto settled = testing::start_task(scheduler, [](asio::any_io_executor executor) -> Awaitable<void> {
      // Lets the read's completion run on the socket's own thread.
      asio::steady_timer timer(executor, std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }(scheduler.executor()));
    ASSERT_TRUE(testing::finish(settled));
    EXPECT_EQ(stream.reads_now(), 0);
    pair.server.non_blocking(true);
    std::array<char, 2 * BufferedReader::kQuietReadBytes> rest{};
    boost::system::error_code error;
    EXPECT_EQ(pair.server.read_some(asio::buffer(rest), error),
              readiness ? BufferedReader::kQuietReadBytes + kPast : kPast);
    pair.server.close();
    pair.client.close();
  }
}

// A readiness stream whose waits the test runs by hand: it keeps each wait
// as it was started, with the room it was given, and reads what the test
// put in it.
class HandStream final : public ReadableStream {
 public:
  struct Wait {
    std::shared_ptr<void> owner;
    ReadyWaitRoom* room;
    const ReadyCalls* calls;
  };

  void start_read(std::span<std::byte>, Completion) override { ADD_FAILURE() << "a readiness stream is not read so"; }
  bool waits_for_readable() const override { return true; }
  void start_read_when_readable(std::shared_ptr<void> owner, ReadyWaitRoom* room, const ReadyCalls& calls) override {
    waits.push_back({std::move(owner), room, &calls});
  }
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override {
    error.clear();
    if (pending.empty()) {
      error = asio::error::would_block;
      return 0;
    }
    const std::size_t count = std::min(into.size(), pending.size());
    std::memcpy(into.data(), pending.data(), count);
    pending.erase(0, count);
    return count;
  }
  // Runs the wait's read step on `bytes`, then, when `finish`, its end.
  void run(Wait& wait, std::string bytes, bool finish) {
    pending = std::move(bytes);
    EXPECT_NE(wait.calls->step(wait.owner), ReadyRead::Waiting);
    if (finish) end(wait);
  }
  void end(Wait& wait) {
    auto owner = std::move(wait.owner);
    wait.calls->done(owner, {});
  }

  std::vector<Wait> waits;
  std::string pending;
};

// The reader hands its readiness waits the room it keeps for them, one wait
// at a time: a wait armed after its predecessor read but before that one's
// end ran (the bytes were taken meanwhile) gets no room, and the room is
// handed out again once the wait holding it has ended. Every byte comes.
TEST(BufferedReader, OneReadinessWaitAtATimeIsMadeInTheReadersRoom) {
  HandStream stream;
  std::string got;
  {
    BufferedReader reader(stream, kChunk, std::make_shared<BufferedReader::StateRoom>());
    const Waker waker = std::make_shared<ThreadWaker>();
    auto arm_and_take = [&](HandStream::Wait* ready, std::string bytes, bool finish) {
      if (ready) stream.run(*ready, std::move(bytes), finish);
      if (auto taken = reader.take(kChunk)) {
        got.append(reinterpret_cast<const char*>(taken->bytes.data()), taken->bytes.size());
      }
      BufferedReader::Arm arm(reader, kChunk);
      arm.arm(waker);
    };
    arm_and_take(nullptr, "", false);
    ASSERT_EQ(stream.waits.size(), 1u);
    ReadableStream::ReadyWaitRoom* const room = stream.waits[0].room;
    EXPECT_NE(room, nullptr);
    // Read, taken and armed again before the first wait's end ran.
    arm_and_take(&stream.waits[0], "one", false);
    ASSERT_EQ(stream.waits.size(), 2u);
    EXPECT_EQ(stream.waits[1].room, nullptr);
    stream.end(stream.waits[0]);
    // The second ends before the next arm: the room is free for the third.
    arm_and_take(&stream.waits[1], "two", true);
    ASSERT_EQ(stream.waits.size(), 3u);
    EXPECT_EQ(stream.waits[2].room, room);
    arm_and_take(&stream.waits[2], "three", true);
    ASSERT_EQ(stream.waits.size(), 4u);
    EXPECT_EQ(stream.waits[3].room, room);
  }
  EXPECT_EQ(got, "onetwothree");
  // The last wait still holds the reader's state: its end after the reader
  // has gone reads nothing.
  stream.end(stream.waits[3]);
}

}  // namespace
}  // namespace brellix::runtime

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "listener/frame_reader.h"
#include "loopback.h"

namespace brellix::listener {
namespace {

using namespace testing;

class LinkReaderTest : public ::testing::Test {
 protected:
  static runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 2;
    return o;
  }

  template <typename T>
  // kept alive by: the connection task, which owns the socket and awaits this call
  T read_from(std::string bytes, bool close_after, std::function<runtime::Awaitable<T>(Socket&)> reader) {
    auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
    std::uint16_t port = port_of(*acceptor);
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    std::thread peer([&] {
      int fd = connect_client(port);
      send_all(fd, bytes);
      if (close_after) ::shutdown(fd, SHUT_WR);
      finished_future.wait();
      ::close(fd);
    });
    // kept alive by: the connection task, which owns the socket and awaits this call
    auto task = [](Acceptor& acceptor, std::function<runtime::Awaitable<T>(Socket&)> reader) -> runtime::Awaitable<T> {
      auto accepting = acceptor.async_accept(boost::asio::use_awaitable);
      Socket socket = co_await std::move(accepting);
      auto read = reader(socket);
      T value = co_await std::move(read);
      co_return value;
    }(*acceptor, reader);
    auto result = scheduler_.block_on(std::move(task));
    finished.set_value();
    peer.join();
    return *result;
  }

  runtime::Scheduler scheduler_{options()};
};

TEST_F(LinkReaderTest, ReadsBigEndianFramesAndRefusesBadOnes) {
  using Result = std::expected<protocol::Message, LinkReadFailure>;
  auto reader = [this](std::chrono::milliseconds limit) {
    return [this, limit](Socket& socket) {
      return read_link_frame(socket, 100, scheduler_.clock(), scheduler_.clock().now() + limit);
    };
  };
  auto ok = read_from<Result>(std::string("\x00\x02\x1f\x40xy", 6), false, reader(std::chrono::seconds(5)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message_type, 8000);
  EXPECT_EQ(ok->payload.view(), "xy");

  auto empty = read_from<Result>(std::string("\x00\x00\x1f\x40", 4), false, reader(std::chrono::seconds(5)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());

  auto too_long = read_from<Result>(std::string("\x00\x65\x1f\x40", 4), false, reader(std::chrono::seconds(5)));
  ASSERT_FALSE(too_long);
  EXPECT_FALSE(too_long.error().timed_out);
  EXPECT_EQ(too_long.error().reason, session::close::Framing);

  auto cut = read_from<Result>(std::string("\x00\x02\x1f", 3), true, reader(std::chrono::seconds(5)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().reason, session::close::Io);

  auto silent = read_from<Result>("", false, reader(std::chrono::milliseconds(50)));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().timed_out);
}

TEST_F(LinkReaderTest, TheSessionReaderTakesTheByteOrderItIsGiven) {
  auto reader = [this](bool big_endian) {
    return [this, big_endian](Socket& socket) {
      return read_link_session_frame(socket, big_endian, 100, scheduler_.clock(),
                                     scheduler_.clock().now() + std::chrono::seconds(5));
    };
  };
  auto little = read_from<LinkSessionFrame>(std::string("\x02\x00\x40\x1fxy", 6), false, reader(false));
  EXPECT_EQ(little.outcome, LinkSessionRead::Frame);
  EXPECT_EQ(little.message.message_type, 8000);
  auto big = read_from<LinkSessionFrame>(std::string("\x00\x02\x1f\x40xy", 6), false, reader(true));
  EXPECT_EQ(big.message.message_type, 8000);
}

TEST_F(LinkReaderTest, TheSessionReaderTellsItsEndingsApart) {
  auto reader = [this](std::chrono::milliseconds limit) {
    return [this, limit](Socket& socket) {
      return read_link_session_frame(socket, false, 100, scheduler_.clock(), scheduler_.clock().now() + limit);
    };
  };
  struct Case {
    std::string bytes;
    bool close_after;
    std::chrono::milliseconds limit;
    LinkSessionRead expected;
  };
  std::string at_limit(100 + 4, 'x');
  at_limit.replace(0, 4, std::string("\x64\x00\x40\x1f", 4));
  const Case cases[] = {
      {at_limit, false, std::chrono::seconds(5), LinkSessionRead::Frame},  // at the limit
      {std::string("\x65\x00\x40\x1f", 4), false, std::chrono::seconds(5), LinkSessionRead::TooLong},  // one more
      {"", true, std::chrono::seconds(5), LinkSessionRead::PeerClosed},
      {std::string("\x05\x00\x40\x1f" "ab", 6), true, std::chrono::seconds(5), LinkSessionRead::PeerClosed},  // cut payload
      {"", false, std::chrono::milliseconds(50), LinkSessionRead::TimedOut},
  };
  for (const auto& c : cases) {
    auto read = read_from<LinkSessionFrame>(c.bytes, c.close_after, reader(c.limit));
    EXPECT_EQ(read.outcome, c.expected) << c.bytes.size();
  }
}

}  // namespace
}  // namespace brellix::listener

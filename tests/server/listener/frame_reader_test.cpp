#include "listener/frame_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "loopback.h"
#include "runtime/timer.h"
#include "runtime/watch.h"

namespace brellix::listener {
namespace {

using namespace testing;
using session::SessionCloseReason;

std::string big_endian_header(std::uint16_t length, std::uint16_t type) {
  return {static_cast<char>(length >> 8), static_cast<char>(length & 0xff), static_cast<char>(type >> 8),
          static_cast<char>(type & 0xff)};
}

// What one first-frame read gave, and every byte the socket still held
// after it, up to the client's end of stream.
struct ReadOutcome {
  std::expected<FirstFrame, SessionCloseReason> frame{std::unexpect, session::close::Io};
  std::string rest;
};

class FirstFrameReadTest : public ::testing::Test {
 protected:
  // `early` is in the server socket's buffer before the read starts; `late`
  // follows 50 ms into the read. The client then ends its stream.
  ReadOutcome read(const std::string& early, const std::string& late, bool stop_raised) {
    auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
    EXPECT_TRUE(acceptor);
    int fd = connect_client(port_of(*acceptor));
    EXPECT_GE(fd, 0);
    send_all(fd, early);
    if (late.empty()) ::shutdown(fd, SHUT_WR);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    if (stop_raised) stop_tx.send(true);
    std::promise<void> reading;
    std::thread peer([&] {
      if (late.empty()) return;
      reading.get_future().wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send_all(fd, late);
      ::shutdown(fd, SHUT_WR);
    });
    // kept alive by: this function, which blocks until the task has ended
    auto task = [](Acceptor& acceptor, runtime::Clock& clock, runtime::WatchReceiver<bool> stop, std::size_t early,
                   // kept alive by: this function, which blocks until the task has ended
                   std::promise<void>& reading) -> runtime::Awaitable<ReadOutcome> {
      auto accepting = acceptor.async_accept(boost::asio::use_awaitable);
      Socket socket = co_await std::move(accepting);
      // Every early byte has reached the socket before the read begins.
      while (socket.available() < early) co_await runtime::sleep_for(clock, std::chrono::milliseconds(1));
      reading.set_value();
      ReadOutcome out;
      auto first = read_first_frame(socket, 1'000, 1'004, clock, clock.now() + std::chrono::seconds(2), stop);
      out.frame = co_await std::move(first);
      boost::system::error_code error;
      char buffer[256];
      while (!error) {
        const std::size_t got = socket.read_some(boost::asio::buffer(buffer), error);
        out.rest.append(buffer, got);
      }
      co_return out;
    }(*acceptor, scheduler_.clock(), std::move(stop_rx), early.size(), reading);
    auto outcome = scheduler_.block_on(std::move(task));
    peer.join();
    ::close(fd);
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : ReadOutcome{};
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{2, {}}};
};

// Whether the frame's bytes are there when the read starts or still on
// their way, exactly one frame is taken: the bytes after it stay for the
// session, a frame only partly there is waited for from its first byte.
TEST_F(FirstFrameReadTest, OneFrameIsTakenWhetherItWaitedOrArrivesLater) {
  const std::string login = frame(2, "alice secret 6699 \"client 1.0\" 3");
  const std::string next = frame(203, "x");
  const std::string link_switch = big_endian_header(2, 920) + "00";
  struct Case {
    const char* name;
    std::string early;
    std::string late;
    std::uint16_t type;
    std::string raw;
    std::string rest;
  };
  const Case cases[] = {
      {"whole frame waiting", login, "", 2, login, ""},
      {"frame and the next one waiting", login + next, "", 2, login, next},
      {"header waiting, payload later", login.substr(0, 4), login.substr(4) + next, 2, login, next},
      {"part of the payload waiting", login.substr(0, 11), login.substr(11), 2, login, ""},
      {"part of the header waiting", login.substr(0, 2), login.substr(2), 2, login, ""},
      {"big-endian link switch waiting", link_switch + next, "", 920, link_switch, next},
      {"empty payload waiting", frame(214, "") + next, "", 214, frame(214, ""), next},
  };
  for (const auto& c : cases) {
    auto outcome = read(c.early, c.late, false);
    ASSERT_TRUE(outcome.frame) << c.name << ": " << session::debug_text(outcome.frame.error());
    EXPECT_EQ(outcome.frame->message.message_type, c.type) << c.name;
    EXPECT_EQ(std::string(outcome.frame->raw.begin(), outcome.frame->raw.end()), c.raw) << c.name;
    EXPECT_EQ(outcome.rest, c.rest) << c.name;
  }
}

// The refusals are the same for a frame that waited as for one that came
// later; a raised stop signal still decides before a waiting frame.
TEST_F(FirstFrameReadTest, RefusalsAndTheStopSignalDecideAsForAFrameThatCameLater) {
  const std::string too_long = frame(2, std::string(1'001, 'x'));
  struct Case {
    const char* name;
    std::string early;
    std::string late;
    bool stop_raised;
    SessionCloseReason expected;
  };
  const Case cases[] = {
      {"length over the maximum waiting", too_long, "", false, session::close::Framing},
      {"length over the maximum arriving", "", too_long, false, session::close::Framing},
      {"stream ends inside the payload", frame(2, "alice").substr(0, 6), "", false, session::close::PeerClosed},
      {"stream ends before any byte", "", "", false, session::close::PeerClosed},
      {"stop raised with a whole frame waiting", frame(2, "alice secret 6699 \"c\" 3"), "", true,
       session::close::Shutdown},
  };
  for (const auto& c : cases) {
    auto outcome = read(c.early, c.late, c.stop_raised);
    ASSERT_FALSE(outcome.frame) << c.name;
    EXPECT_EQ(session::debug_text(outcome.frame.error()), session::debug_text(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace brellix::listener

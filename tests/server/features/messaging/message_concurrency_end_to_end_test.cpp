// The built program with many clients at once, over real TCP: private
// messages from several senders to one user arrive in each sender's order,
// and a user who reads nothing while a sender floods it holds up nobody else.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/serve_fixture.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;
using SteadyClock = std::chrono::steady_clock;

class ServeConcurrencyTest : public brellix::testing::ServeFixture {
 protected:
  int start() {
    prepare_data_root([](settings::OpenNapSettings& settings) { settings.allow_unregistered = true; });
    if (HasFatalFailure()) return 0;
    log_ = logs_.path() / "serve.log";
    const int server = serve(log_);
    EXPECT_GT(server, 0);
    EXPECT_TRUE(wait_accepting()) << server_log();
    return server;
  }
  std::unique_ptr<ServeClient> user(const std::string& nick, int port) {
    auto client = std::make_unique<ServeClient>(port_);
    EXPECT_TRUE(logged_in(*client, nick + " " + nick + "pass " + std::to_string(port) + " \"e2e-client 1.0\" 3"))
        << server_log();
    return client;
  }
};

// Senders on threads of their own write at once; the receiver's session
// takes their messages from several workers. Each sender's messages arrive
// whole, once and in the order sent.
TEST_F(ServeConcurrencyTest, PrivateMessagesFromConcurrentSendersArriveInEachSendersOrder) {
  constexpr int kSenders = 6;
  constexpr int kEach = 150;
  const int server = start();
  if (HasFatalFailure() || server <= 0) return;
  auto sink = user("sink", 6700);
  std::vector<std::unique_ptr<ServeClient>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(user("sender" + std::to_string(i), 6701 + i));
  if (HasFailure()) return stop_server(server);

  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&senders, i] {
      for (int n = 0; n < kEach; ++n) senders[i]->send(205, "sink message " + std::to_string(n));
    });
  }
  std::map<std::string, std::vector<int>> received;
  int total = 0;
  auto frames = sink->read_until(
      [&received, &total](const ClientFrame& frame) {
        if (frame.type != 205) return false;
        const auto space = frame.payload.find(' ');
        const auto last = frame.payload.rfind(' ');
        received[frame.payload.substr(0, space)].push_back(std::stoi(frame.payload.substr(last + 1)));
        return ++total == kSenders * kEach;
      },
      std::chrono::seconds(30));
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(total, kSenders * kEach) << describe(frames) << server_log();
  for (int i = 0; i < kSenders; ++i) {
    const auto& numbers = received["sender" + std::to_string(i)];
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kEach)) << "sender" << i;
    for (int n = 0; n < kEach; ++n) ASSERT_EQ(numbers[n], n) << "sender" << i << " at " << n;
  }
  stop_server(server);
}

// One user reads nothing while another floods it with private messages; two
// other users keep exchanging messages meanwhile, and their round trips stay
// quick: a full socket or queue holds up only its own session.
TEST_F(ServeConcurrencyTest, AUserWhoReadsNothingHoldsUpNobodyElse) {
  constexpr int kRoundTrips = 30;
  const int server = start();
  if (HasFatalFailure() || server <= 0) return;
  auto stalled = user("stalled", 6700);
  auto flooder = user("flooder", 6701);
  auto ping = user("ping", 6702);
  auto pong = user("pong", 6703);
  if (HasFailure()) return stop_server(server);

  std::atomic<bool> flooding{true};
  const std::string filler(900, 'x');
  // About 1.8 MB for a user who reads none of it; what the server answers
  // the flooder stays small enough for its socket.
  std::thread flood([&] {
    for (int n = 0; flooding.load() && n < 2000; ++n) flooder->send(205, "stalled " + filler);
  });

  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < kRoundTrips; ++i) {
    const std::string text = "trip " + std::to_string(i);
    const auto started = SteadyClock::now();
    ping->send(205, "pong " + text);
    auto there = pong->read_until([&text](const ClientFrame& f) { return f.type == 205 && f.payload == "ping " + text; },
                                  std::chrono::seconds(10));
    ASSERT_FALSE(there.empty()) << server_log();
    ASSERT_EQ(there.back().payload, "ping " + text) << describe(there);
    pong->send(205, "ping " + text);
    auto back = ping->read_until([&text](const ClientFrame& f) { return f.type == 205 && f.payload == "pong " + text; },
                                 std::chrono::seconds(10));
    ASSERT_FALSE(back.empty()) << server_log();
    ASSERT_EQ(back.back().payload, "pong " + text) << describe(back);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started));
  }
  flooding.store(false);
  flood.join();
  EXPECT_LT(slowest.count(), 250) << "slowest private-message round trip while another user reads nothing";
  stop_server(server);
}

}  // namespace
}  // namespace brellix::features

// The built program under two floods from hostile clients, over real TCP:
// a thousand idle connections from one address (127.0.0.2) that never log
// in, while users from 127.0.0.1 keep logging in; and twenty clients that
// send searches of 8,000 keywords each, while two other users keep
// exchanging private messages. Both floods are bounded in count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/serve_fixture.h"
#include "testkit/wait.h"
#include "testkit/sanitizer.h"

namespace brellix::listener {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;
using SteadyClock = std::chrono::steady_clock;

constexpr int kIdleConnections = 1000;

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Room for the idle connections in this process and in the server it
// starts (the child inherits the limit).
bool ensure_descriptor_room(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Non-blocking connections from `local` to 127.0.0.1:`port`, connected or
// still connecting; every descriptor is closed with the object.
class IdleConnections {
 public:
  IdleConnections(const char* local, std::uint16_t port, int count) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) break;
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (rc != 0 && errno != EINPROGRESS) break;
    }
  }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  std::size_t started() const { return fds_.size(); }

  // How many the server has closed: their end of stream is waiting.
  std::size_t ended() const {
    std::size_t count = 0;
    for (int fd : fds_) {
      char byte = 0;
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++count;
    }
    return count;
  }

  // Waits until every connection has finished its handshake (the server
  // may have closed it since); answers how many did within `limit`.
  std::size_t await_established(std::chrono::milliseconds limit) {
    std::vector<bool> done(fds_.size(), false);
    std::size_t finished = 0;
    const auto deadline = SteadyClock::now() + limit;
    while (finished < fds_.size() && SteadyClock::now() < deadline) {
      std::vector<pollfd> waiting;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (done[i]) continue;
        waiting.push_back(pollfd{fds_[i], POLLOUT, 0});
        index.push_back(i);
      }
      if (::poll(waiting.data(), waiting.size(), 100) < 0) break;
      for (std::size_t k = 0; k < waiting.size(); ++k) {
        if (waiting[k].revents == 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) ++finished;
        done[index[k]] = true;
      }
    }
    return finished;
  }

 private:
  std::vector<int> fds_;
};

// A client connection from a chosen loopback address.
struct LoopbackClient {
  LoopbackClient(const char* local, std::uint16_t port) : socket(context) {
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(local), 0});
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket;
};

struct TimedLogin {
  std::unique_ptr<LoopbackClient> client;  // none when the login failed
  std::chrono::milliseconds took{0};
  std::string seen;  // what came instead of the acceptance
};

// One login over a new connection from `local`, within 5 seconds.
TimedLogin log_in_from(const char* local, std::uint16_t port, const std::string& nick) {
  TimedLogin result;
  const auto start = SteadyClock::now();
  try {
    auto client = std::make_unique<LoopbackClient>(local, port);
    brellix::testing::write_frame(client->socket, 2, nick + " " + nick + "pass 6700 \"e2e-client 1.0\" 3");
    const auto deadline = start + std::chrono::seconds(5);
    while (SteadyClock::now() < deadline) {
      pollfd ready{client->socket.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      ClientFrame frame = brellix::testing::read_frame(client->socket);
      if (frame.type == 0) {
        result.seen = "refused: " + frame.payload;
        return result;
      }
      if (frame.type == 3) {
        result.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
        result.client = std::move(client);
        return result;
      }
    }
    result.seen = "no answer";
  } catch (const std::exception& error) {
    result.seen = error.what();
  }
  return result;
}

class ServeHostileFloodTest : public brellix::testing::ServeFixture {};

TEST_F(ServeHostileFloodTest, IdleConnectionsFromOneAddressLeaveOtherAddressesLoggingIn) {
  if (!ensure_descriptor_room(4096)) GTEST_SKIP() << "the descriptor limit leaves no room for the idle connections";
  // Room for every idle connection in the server-wide pool: only a cap per
  // address keeps the pool from filling.
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.allow_unregistered = true;
    settings.max_sessions = kIdleConnections;
  });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // Logged-in users hold no place under the cap: more of them than the cap
  // allows (3, the per-address limit) stay connected from 127.0.0.2.
  std::vector<std::unique_ptr<LoopbackClient>> neighbours;
  for (int i = 0; i < 5; ++i) {
    auto login = log_in_from("127.0.0.2", port_, "near" + std::to_string(i));
    ASSERT_TRUE(login.client) << "near" << i << ": " << login.seen << "\n" << server_log();
    neighbours.push_back(std::move(login.client));
  }

  {
    IdleConnections idle("127.0.0.2", port_, kIdleConnections);
    ASSERT_EQ(idle.started(), static_cast<std::size_t>(kIdleConnections)) << std::strerror(errno);
    EXPECT_EQ(idle.await_established(std::chrono::seconds(20)), static_cast<std::size_t>(kIdleConnections));

    // The idle connections are all still inside the login timeout: each new
    // user from another address still logs in at once.
    for (int i = 0; i < 5; ++i) {
      const std::string nick = "guest" + std::to_string(i);
      auto login = log_in_from("127.0.0.1", port_, nick);
      ASSERT_TRUE(login.client) << nick << " was not let in: " << login.seen << "\n" << server_log();
      EXPECT_LT(login.took.count(), 2000) << nick;
    }
  }
  // Closed, the idle connections give their places back: 127.0.0.2 logs in
  // again (the server needs a moment to see the closes).
  TimedLogin again;
  (void)brellix::testing::wait_until(
      [&] {
        again = log_in_from("127.0.0.2", port_, "after");
        return static_cast<bool>(again.client);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  EXPECT_TRUE(again.client) << again.seen << "\n" << server_log();

  // The refusals are told once, not once per connection.
  const std::string log = server_log();
  EXPECT_EQ(count_of(log, "BRELLIX_PRELOGIN_CAP_REACHED address=127.0.0.2 refused="), 1u) << log;
  stop_server(server);
}

// A thousand idle connections spread over 67 addresses, each address under
// the cap, hold every connection permit; new users from another address
// still log in at once, each taking the place of an idle connection, which
// the server closes.
TEST_F(ServeHostileFloodTest, IdleConnectionsFromManyAddressesLeaveRoomForLogins) {
  constexpr int kAddresses = 67;
  constexpr int kLogins = 40;
  if (!ensure_descriptor_room(4096)) GTEST_SKIP() << "the descriptor limit leaves no room for the idle connections";
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.allow_unregistered = true;
    settings.max_sessions = kIdleConnections;
    settings.max_connections_per_ip = 16;
  });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // 15 from each of 127.0.0.10 to 127.0.0.75, 10 from 127.0.0.76.
  std::vector<std::unique_ptr<IdleConnections>> idle;
  int opened = 0;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string local = "127.0.0." + std::to_string(10 + a);
    const int count = std::min(15, kIdleConnections - opened);
    idle.push_back(std::make_unique<IdleConnections>(local.c_str(), port_, count));
    ASSERT_EQ(idle.back()->started(), static_cast<std::size_t>(count)) << local << ": " << std::strerror(errno);
    opened += count;
  }
  ASSERT_EQ(opened, kIdleConnections);
  for (auto& group : idle) EXPECT_EQ(group->await_established(std::chrono::seconds(20)), group->started());
  // Every permit is taken before the first user comes, and the server
  // closes none of the idle connections meanwhile.
  std::size_t ended_before = 0;
  const auto any_ended = [&] {
    ended_before = 0;
    for (auto& group : idle) ended_before += group->ended();
    return ended_before > 0;
  };
  EXPECT_TRUE(brellix::testing::stays_false(any_ended, brellix::testing::kProcessQuietPeriod))
      << ended_before << " idle connections closed before any user came\n" << server_log();

  std::vector<std::unique_ptr<LoopbackClient>> users;
  for (int i = 0; i < kLogins; ++i) {
    const std::string nick = "user" + std::to_string(i);
    auto login = log_in_from("127.0.0.1", port_, nick);
    ASSERT_TRUE(login.client) << nick << " was not let in: " << login.seen << "\n" << server_log();
    EXPECT_LT(login.took.count(), 2000) << nick;
    users.push_back(std::move(login.client));
  }
  // Each user took the place of an idle connection, which was closed.
  std::size_t ended = 0;
  (void)brellix::testing::wait_until(
      [&] {
        ended = 0;
        for (auto& group : idle) ended += group->ended();
        return ended >= static_cast<std::size_t>(kLogins);
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  EXPECT_GE(ended, static_cast<std::size_t>(kLogins));
  EXPECT_NE(server_log().find("BRELLIX_PRELOGIN_EVICTED evicted="), std::string::npos) << server_log();
  stop_server(server);
}

// "FILENAME CONTAINS" with `count` distinct keywords.
std::string keyword_flood(int count) {
  std::string words;
  for (int i = 0; i < count; ++i) {
    std::string word;
    for (int n = i; ; n /= 26) {
      word.push_back(static_cast<char>('a' + n % 26));
      if (n < 26) break;
    }
    words += "k" + word + " ";
  }
  return "FILENAME CONTAINS \"" + words + "\"";
}

TEST_F(ServeHostileFloodTest, KeywordFloodLeavesPrivateMessagesQuick) {
  constexpr int kFlooders = 20;
  constexpr int kSearchesEach = 3;
  constexpr int kRoundTrips = 30;
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.allow_unregistered = true; });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // Some shares for the searches to go through.
  ServeClient sharer(port_);
  ASSERT_TRUE(logged_in(sharer, "sharer sharerpass 6700 \"e2e-client 1.0\" 3")) << server_log();
  for (int i = 0; i < 200; ++i) {
    sharer.send(100, "\"C:\\music\\track " + std::to_string(i) +
                         " kab kac.mp3\" 0123456789abcdef0123456789abcdef 4000000 192 44100 240");
  }
  ServeClient ping(port_);
  ASSERT_TRUE(logged_in(ping, "ping pingpass 6701 \"e2e-client 1.0\" 3")) << server_log();
  ServeClient pong(port_);
  ASSERT_TRUE(logged_in(pong, "pong pongpass 6702 \"e2e-client 1.0\" 3")) << server_log();
  std::vector<std::unique_ptr<ServeClient>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<ServeClient>(port_));
    const std::string nick = "flood" + std::to_string(i);
    ASSERT_TRUE(logged_in(*flooders.back(), nick + " " + nick + "pass 0 \"e2e-client 1.0\" 3")) << server_log();
  }
  // The shares settle before the flood starts: the sharer's whois counts all
  // of them. Bound: the 200 shares land within a second here; a sanitizer
  // build on a loaded machine takes several times that.
  constexpr auto kSharesSettle = std::chrono::seconds(30);
  std::string shared;
  ASSERT_TRUE(brellix::testing::wait_until(
      [&ping, &shared] {
        ping.send(603, "sharer");
        auto answer = ping.read_until([](const ClientFrame& f) { return f.type == 604; }, std::chrono::seconds(5));
        if (answer.empty() || answer.back().type != 604) return false;
        const auto fields = brellix::testing::fields_of(answer.back().payload);
        shared = fields.size() > 5 ? fields[5] : "";
        return shared == "200";
      },
      kSharesSettle, brellix::testing::kRequestPollInterval))
      << "shared: " << shared << "\n" << server_log();
  (void)ping.drain(std::chrono::milliseconds(100));
  (void)pong.drain(std::chrono::milliseconds(100));

  const std::string flood = keyword_flood(8000);
  ASSERT_LT(flood.size(), 65535u);
  for (auto& flooder : flooders) {
    for (int k = 0; k < kSearchesEach; ++k) flooder->send(200, flood);
  }
  // Each flooder reads its own answers, so none stalls on a full socket.
  std::vector<int> ends(kFlooders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kFlooders; ++i) {
    readers.emplace_back([&flooders, &ends, i] {
      const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
      while (ends[i] < kSearchesEach && SteadyClock::now() < deadline) {
        if (flooders[i]->read_type(202, std::chrono::seconds(1))) ++ends[i];
      }
    });
  }

  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < kRoundTrips; ++i) {
    const std::string text = "trip " + std::to_string(i);
    const auto start = SteadyClock::now();
    ping.send(205, "pong " + text);
    auto there = pong.read_until([&text](const ClientFrame& f) { return f.type == 205 && f.payload == "ping " + text; },
                                 std::chrono::seconds(12));
    ASSERT_FALSE(there.empty()) << "the message did not reach pong";
    ASSERT_EQ(there.back().payload, "ping " + text) << describe(there);
    pong.send(205, "ping " + text);
    auto back = ping.read_until([&text](const ClientFrame& f) { return f.type == 205 && f.payload == "pong " + text; },
                                std::chrono::seconds(12));
    ASSERT_FALSE(back.empty()) << "the answer did not reach ping";
    ASSERT_EQ(back.back().payload, "pong " + text) << describe(back);
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start));
    // Real time on purpose: the pings are spread over the flood they are
    // timed against (20 ms apart).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The bound scales with the build: under ThreadSanitizer the few keyword
  // parses that share the pinging session's worker take a few hundred ms.
  // Under AddressSanitizer each copy of a 64 KB flood text lands on fresh
  // pages (freed blocks wait in its quarantine), so those parses cost far
  // more than its usual factor: both sanitizers get the larger bound.
  const int bound = 100 * (brellix::testing::kSanitizerSlowdown > 1 ? 10 : 1);
  EXPECT_LT(slowest.count(), bound) << "slowest private-message round trip";

  // The server's statistics answer as quickly.
  const auto asked = SteadyClock::now();
  ping.send(214, "");
  ASSERT_TRUE(ping.read_type(214, std::chrono::seconds(12))) << server_log();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked).count(), bound);

  for (auto& reader : readers) reader.join();
  for (int i = 0; i < kFlooders; ++i) EXPECT_EQ(ends[i], kSearchesEach) << "flood" << i << " saw every search end";
  stop_server(server);
}

}  // namespace
}  // namespace brellix::listener

// Hostile link peers against built servers: connections that claim a linked
// server's name and hold the password challenge unanswered never keep the
// real server out, and wrong answers to the challenge are slowed, for the
// claimed name across addresses and for the address across names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "links/codec/link_login.h"
#include "testkit/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// One raw link connection from a chosen loopback source address; frames
// with big-endian headers, after the 920 switch.
class RawLinkClaim {
 public:
  RawLinkClaim(std::uint16_t port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawLinkClaim() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawLinkClaim(const RawLinkClaim&) = delete;
  RawLinkClaim& operator=(const RawLinkClaim&) = delete;

  bool connected() const { return connected_; }

  bool write(std::uint16_t type, std::string_view payload) {
    std::string bytes{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xff),
                      static_cast<char>(type >> 8), static_cast<char>(type & 0xff)};
    bytes.append(payload);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Sends 920 and the 8000 of `host`:`port` with route id `route`.
  bool claim(std::string_view host, std::uint16_t port, std::int32_t route) {
    auto identity = links::new_link_identity("Brellix Server 1.1.6", "19", route, links::new_shared_name("op"), "");
    if (!identity) return false;
    auto login = links::encode_link_login(std::string(host), port, *identity, {}, true);
    return login && write(920, "00") && write(8000, login->payload.view());
  }

  // The next frame within `limit`; none on a close, an error or the time-out
  // (`closed` tells which).
  std::optional<ClientFrame> read(std::chrono::milliseconds limit) {
    unsigned char header[4];
    if (!read_exactly(header, 4, limit)) return std::nullopt;
    std::string payload((header[0] << 8) | header[1], '\0');
    if (!payload.empty() && !read_exactly(payload.data(), payload.size(), limit)) return std::nullopt;
    return ClientFrame{static_cast<std::uint16_t>((header[2] << 8) | header[3]), std::move(payload)};
  }
  bool closed() const { return closed_; }

 private:
  bool read_exactly(void* into, std::size_t size, std::chrono::milliseconds limit) {
    auto* bytes = static_cast<char*>(into);
    const auto deadline = SteadyClock::now() + limit;
    std::size_t have = 0;
    while (have < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      const auto got = ::recv(fd_, bytes + have, size - have, 0);
      if (got <= 0) {
        closed_ = true;
        return false;
      }
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class ServeHostileLinks : public ServeNodesTest {};

// Two connections claim beta's name on alpha, each taking the challenge and
// never answering it, again and again, from before beta goes down until the
// test ends. The restarted beta links with alpha all the same.
TEST_F(ServeHostileLinks, PeersHoldingTheChallengeUnansweredNeverKeepTheRealServerOut) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();
  a->add_link(*b);
  b->add_link(*a);
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  {
    ServeClient bob(b->port());
    ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
    ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", 20s), "ann linked") << a->log() << b->log();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> held{0};
  auto hold = [&, port = a->port(), beta_port = b->port()] {
    while (!stop.load()) {
      RawLinkClaim claim(port, "127.0.0.1");
      // The highest route id there is: on the side whose own is smaller, a
      // claim that were admitted would displace its own dial too.
      if (claim.connected() && claim.claim("beta.test", beta_port, 16382)) {
        auto challenge = claim.read(5s);
        if (challenge && challenge->type == 8005) {
          ++held;
          // Held unanswered until the server gives up on it.
          while (!stop.load() && !claim.closed()) (void)claim.read(100ms);
        }
      }
      // Real time on purpose: the attackers' pace between claims (20 ms).
      std::this_thread::sleep_for(20ms);
    }
  };
  std::vector<std::thread> attackers;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    }
  } joiner{stop, attackers};
  for (int i = 0; i < 2; ++i) attackers.emplace_back(hold);

  const auto ended = count_lines(a->log(), "BRELLIX_SERVER_LINK_ENDED host=beta.test");
  b->kill_hard();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test", ended)) << a->log();
  // The name is claimed (its challenge held) before beta is back.
  (void)wait_until([&] { return held.load() > 0; }, 10s, 50ms);
  ASSERT_GT(held.load(), 0) << a->log();

  b->start();
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, bob, "bob", "relinked", 20s), "ann relinked") << a->log() << b->log();
  EXPECT_FALSE(stop.load());

  stop = true;
  for (auto& thread : attackers) thread.join();
  a->stop();
  b->stop();
}

// How long the claim waited for its challenge, and whether it came; the
// claim then answers it wrong and waits for the close.
struct WrongAnswer {
  bool challenged = false;
  std::chrono::milliseconds waited{0};
};
WrongAnswer answer_wrong(std::uint16_t port, const char* source, std::string_view host, std::uint16_t host_port) {
  WrongAnswer out;
  RawLinkClaim claim(port, source);
  if (!claim.connected() || !claim.claim(host, host_port, 16382)) return out;
  const auto started = SteadyClock::now();
  auto challenge = claim.read(25s);
  out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
  if (!challenge || challenge->type != 8005) return out;
  out.challenged = true;
  (void)claim.write(8006, links::compute_link_challenge_response(challenge->payload, "not-the-password"));
  while (!claim.closed() && claim.read(1s)) {
  }
  return out;
}

// Wrong answers from ever new addresses for one name: each next challenge
// for that name waits longer (one second, two, four). An address that
// answered wrong waits for its next challenge even when it claims another
// name. All of it in one event line.
TEST_F(ServeHostileLinks, WrongChallengeAnswersAreSlowedPerNameAndPerAddress) {
  auto a = node("alpha.test", {});
  a->start();
  // Nothing listens on these ports: the rows' own dials fail at once.
  const auto beta_port = free_loopback_port();
  const auto gamma_port = free_loopback_port();
  const auto delta_port = free_loopback_port();
  a->add_link_to("beta.test", beta_port);
  a->add_link_to("gamma.test", gamma_port);
  a->add_link_to("delta.test", delta_port);

  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<WrongAnswer> answers;
  for (const char* source : sources) {
    answers.push_back(answer_wrong(a->port(), source, "beta.test", beta_port));
    ASSERT_TRUE(answers.back().challenged) << source << "\n" << a->log();
  }
  EXPECT_LT(answers[0].waited, 900ms);
  EXPECT_GE(answers[1].waited, 900ms);
  EXPECT_GE(answers[2].waited, 1900ms);
  EXPECT_GE(answers[3].waited, 3900ms);
  // The last address, for another name: its own wrong answer holds it back.
  auto other = answer_wrong(a->port(), "127.0.0.5", "gamma.test", gamma_port);
  ASSERT_TRUE(other.challenged) << a->log();
  EXPECT_GE(other.waited, 900ms);
  // A fresh address for a third, fresh name is not held back: the wait is
  // the address's and the name's, not everyone's.
  auto fresh = answer_wrong(a->port(), "127.0.0.6", "delta.test", delta_port);
  ASSERT_TRUE(fresh.challenged) << a->log();
  EXPECT_LT(fresh.waited, 900ms);
  EXPECT_EQ(count_lines(a->log(), "BRELLIX_SERVER_LINK_THROTTLED"), 1u) << a->log();
  EXPECT_NE(a->log().find("BRELLIX_SERVER_LINK_THROTTLED host=beta.test ip=127.0.0.2 failures=1"), std::string::npos)
      << a->log();
  a->stop();
}

// A login from 127.0.0.1 and how long it took; none when it was not
// accepted within five seconds.
std::optional<std::chrono::milliseconds> timed_login(std::uint16_t port, const std::string& nick) {
  const auto started = SteadyClock::now();
  try {
    ServeClient client(port);
    client.send(2, nick + " " + nick + "pass 6699 \"test-client 1.0\" 3");
    auto answer = client.read_until([](const ClientFrame& frame) { return frame.type == 3 || frame.type == 0; }, 5s);
    if (answer.empty() || answer.back().type != 3) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
}

// With beta down, 240 connections from 20 addresses claim beta's name on
// alpha and never answer the challenge, more than alpha's 200 connection
// permits: the claims past the few under way for the name are refused at
// once, the others may be evicted like any connection not logged in, and 40
// users log in one after another, each within two seconds.
TEST_F(ServeHostileLinks, UnansweredClaimsOfADownServerNeverHoldTheLoginsPermits) {
  NodeSetup setup;
  setup.allow_unregistered = true;
  setup.max_sessions = 200;
  auto a = node("alpha.test", {}, setup);
  a->start();
  const auto beta_port = free_loopback_port();  // nothing listens: beta is down
  a->add_link_to("beta.test", beta_port);

  std::vector<std::unique_ptr<RawLinkClaim>> claims;
  int challenged = 0;
  for (int source = 1; source <= 20; ++source) {
    const std::string address = "127.60.0." + std::to_string(source);
    for (int i = 0; i < 12; ++i) {
      auto claim = std::make_unique<RawLinkClaim>(a->port(), address.c_str());
      if (claim->connected() && claim->claim("beta.test", beta_port, 16382)) claims.push_back(std::move(claim));
    }
  }
  ASSERT_GT(claims.size(), 200u);
  for (auto& claim : claims) {
    auto frame = claim->read(50ms);
    if (frame && frame->type == 8005) ++challenged;
  }
  // One or two challenges are out for the name, never one per claim.
  EXPECT_LE(challenged, 2) << a->log();

  int slow = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string nick = "guest" + std::to_string(i);
    auto took = timed_login(a->port(), nick);
    ASSERT_TRUE(took) << nick << " was not let in\n" << a->log();
    if (*took >= 2s) ++slow;
  }
  EXPECT_EQ(slow, 0) << a->log();
  a->stop();
}

// A challenge taken and left unanswered (the claim closes) holds back the
// name's next challenge as a wrong answer would; and many claims of the name
// at once, each answering wrong as soon as it is challenged, are checked one
// at a time behind the growing wait, not side by side.
TEST_F(ServeHostileLinks, ChallengesForANameAreDrawnOneAtATimeOnceItIsHeldBack) {
  NodeSetup setup;
  setup.allow_unregistered = true;
  auto a = node("alpha.test", {}, setup);
  a->start();
  const auto beta_port = free_loopback_port();
  const auto gamma_port = free_loopback_port();
  a->add_link_to("beta.test", beta_port);
  a->add_link_to("gamma.test", gamma_port);

  {
    RawLinkClaim taker(a->port(), "127.61.0.1");
    ASSERT_TRUE(taker.connected() && taker.claim("gamma.test", gamma_port, 16382));
    auto challenge = taker.read(5s);
    ASSERT_TRUE(challenge && challenge->type == 8005) << a->log();
  }
  // The taker's close counts once alpha has read it; a claim before that
  // would be the name's second attempt under way, drawn without a wait.
  ASSERT_TRUE(wait_until([&] { return a->log().find("BRELLIX_SERVER_LINK_THROTTLED host=gamma.test") != std::string::npos; },
                         10s, 20ms))
      << a->log();
  auto next = answer_wrong(a->port(), "127.61.0.2", "gamma.test", gamma_port);
  ASSERT_TRUE(next.challenged) << a->log();
  EXPECT_GE(next.waited, 900ms) << "an unanswered challenge cost nothing";

  // Twenty claimers from twenty addresses for five seconds.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> claimers;
  for (int i = 1; i <= 20; ++i) {
    claimers.emplace_back([&, source = "127.62.0." + std::to_string(i), port = a->port()] {
      while (!stop.load()) {
        RawLinkClaim claim(port, source.c_str());
        if (!claim.connected() || !claim.claim("beta.test", beta_port, 16382)) break;
        while (!stop.load() && !claim.closed()) {
          auto frame = claim.read(100ms);
          if (frame && frame->type == 8005) {
            ++answered;
            (void)claim.write(8006, links::compute_link_challenge_response(frame->payload, "not-the-password"));
          }
        }
        // Real time on purpose: the claimers' pace between claims.
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::vector<bool> users;
  const auto started = SteadyClock::now();
  int i = 0;
  while (SteadyClock::now() - started < 5s) {
    auto took = timed_login(a->port(), "guest" + std::to_string(i++));
    users.push_back(took && *took < 2s);
  }
  stop = true;
  for (auto& thread : claimers) thread.join();
  // Back-offs of one, two and four seconds (and one more check as the first
  // is written) leave room for four or five answers in five seconds; side
  // by side, every claimer would have been checked after each wait.
  EXPECT_LE(answered.load(), 6) << a->log();
  EXPECT_GE(answered.load(), 1) << a->log();
  EXPECT_EQ(std::count(users.begin(), users.end(), false), 0) << a->log();
  a->stop();
}

// Logins of servers alpha does not list, and claims of a listed one that
// answer wrong, from a table of addresses: none writes the dialect line, one
// line counts them all; the listed server that proves its password gets its
// dialect line.
TEST_F(ServeHostileLinks, OnlyAProvenLinkLoginWritesItsDialectLine) {
  auto a = node("alpha.test", {});
  a->start();
  const auto beta_port = free_loopback_port();
  a->add_link_to("beta.test", beta_port);
  int refused = 0;
  for (const char* source : {"127.63.0.1", "127.63.0.2", "127.63.0.3", "127.63.0.4", "127.63.0.5"}) {
    for (int i = 0; i < 20; ++i) {
      RawLinkClaim claim(a->port(), source);
      ASSERT_TRUE(claim.connected());
      ASSERT_TRUE(claim.claim("unknown" + std::to_string(i) + ".test", 9000, 16382));
      while (!claim.closed() && claim.read(2s)) {
      }
      ++refused;
    }
  }
  auto wrong = answer_wrong(a->port(), "127.63.1.1", "beta.test", beta_port);
  EXPECT_TRUE(wrong.challenged) << a->log();
  auto peer = admitted_link_peer(a->port(), "beta.test", beta_port, "Brellix Server 1.1.6");
  ASSERT_TRUE(peer.result) << a->log();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_DIALECT direction=inbound host=beta.test")) << a->log();
  const std::string log = a->log();
  EXPECT_EQ(count_lines(log, "BRELLIX_SERVER_LINK_DIALECT direction=inbound host=unknown"), 0u) << log;
  EXPECT_EQ(count_lines(log, "BRELLIX_SERVER_LINK_LOGINS_UNPROVEN refused="), 1u) << log;
  EXPECT_NE(log.find("BRELLIX_SERVER_LINK_LOGINS_UNPROVEN refused=1\n"), std::string::npos) << log;
  EXPECT_GE(refused, 100);
  a->stop();
}

}  // namespace
}  // namespace brellix::testing

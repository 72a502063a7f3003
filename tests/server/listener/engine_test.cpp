// The listener with the real session engine behind it: a client that logs
// in over plain TCP or after STARTTLS reaches the command executor through
// the listener's command dispatch, and the executor's refusal comes back to the
// client over the same stream.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "listener/listener.h"
#include "loopback.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/migrations.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "server/registry/registry_fixture.h"
#include "settings/store/open_nap_settings.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace brellix::listener {
namespace {

using namespace testing;

// Refuses every login with a notice frame of type 0 saying "refused", or,
// with `accept_logins`, accepts it and keeps the terminal's egress.
class RefusingExecutor final : public session_command::CommandExecutor {
 public:
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(
      session_command::SessionCommand command) override {
    if (command.kind == session_command::SessionCommandKind::RegisteredLogin && command.login && accept_logins) {
      // Each login under a name of its own: logins run side by side, and a
      // name reserved by one is refused to the next until it is committed.
      const auto name = "user" + std::to_string(logins.fetch_add(1));
      auto key = registry->reserve_additional_terminal(registry::name_key(name), registry::SessionId::random());
      if (!key) {
        ADD_FAILURE() << registry::describe(key.error());
        co_return session_command::CommandOutcome::Done;
      }
      auto open = registry->commit_session(*key, registry::testing::login_of(name), command.login->egress,
                                           registry::testing::admission());
      if (!open) {
        ADD_FAILURE() << registry::describe(open.error());
        co_return session_command::CommandOutcome::Done;
      }
      session_command::LoginAccepted accepted;
      accepted.registration = std::make_unique<session_command::SessionRegistration>(registry::make_cleanup_route(registry), *key);
      accepted.session_key = *key;
      accepted.user_name = "alice";
      accepted.channel_list = 1;
      accepted.open_flag = *open;
      {
        std::lock_guard lock(egresses_mutex);
        if (egresses.empty()) egress.set_value(command.login->egress);
        egresses.push_back(command.login->egress);
      }
      (void)command.login->reply.send(std::move(accepted));
      co_return session_command::CommandOutcome::Done;
    }
    if (command.kind == session_command::SessionCommandKind::RegisteredLogin && command.login) {
      logins.fetch_add(1);
      auto frame = *protocol::login_error_frame("refused", 1024);
      (void)command.login->reply.send(session_command::LoginRejectedWithNotice{
          frame, session_command::RegisteredLoginRejection::WrongPassword});
    }
    co_return session_command::CommandOutcome::Done;
  }
  // Accepted logins commit their terminals here.
  std::shared_ptr<registry::SessionRegistry> registry = registry::SessionRegistry::create();
  std::atomic<int> logins{0};
  std::atomic<bool> accept_logins{false};
  std::promise<registry::TerminalEgress> egress;  // the first accepted login's
  std::mutex egresses_mutex;
  std::vector<registry::TerminalEgress> egresses;  // every accepted login's, in order; guarded by egresses_mutex
};

class EngineTest : public ::testing::Test {
 protected:
  static runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 4;
    return o;
  }

  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    ::testing::internal::CaptureStderr();
    auto certificate = open_nap_tls::load_or_create_self_signed_certificate(*database, 1'800'000'000);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(certificate);
    auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(
        std::move(*certificate), std::make_shared<open_nap_tls::AdminCertificateState>());

    ListenerContext c;
    c.connection.clock = &scheduler_.clock();
    c.connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(5'000);
    c.connection.values.refused_linger = std::chrono::milliseconds(50);
    c.connection.tls = open_nap_tls::build_client_tls_config(resolver, true);
    c.connection.unix_now = [] { return std::int64_t{1'800'000'000}; };
    c.connection.login_settings = [fail = settings_fail_] {
      if (fail->load()) throw std::runtime_error("settings failed");
      session::LoginSettings settings;
      settings.snapshot = std::make_shared<const settings::OpenNapSettings>();
      settings.identity_text = "brellix.example";
      return settings;
    };
    c.permits = *ConnectionPermitPool::create(8);
    c.connection.close_gate = c.permits->close_gate();
    c.executor = executor_;
    c.handler_slots = 2;
    auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
    ASSERT_TRUE(acceptor);
    port_ = port_of(*acceptor);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    stop_.emplace(stop_tx);
    auto task = run_listener(std::move(*acceptor), loopback(port_), std::move(c), std::move(stop_tx),
                             std::move(stop_rx), state_);
    done_ = std::async(std::launch::async, [this, task = std::move(task)]() mutable {
      return scheduler_.block_on(std::move(task));
    });
  }

  void TearDown() override {
    stop_->send(true);
    ASSERT_EQ(done_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(state_->load(), static_cast<std::uint8_t>(ListenerState::Stopped));
  }

  runtime::Scheduler scheduler_{options()};
  brellix::testing::TempDir dir_;
  std::shared_ptr<RefusingExecutor> executor_ = std::make_shared<RefusingExecutor>();
  // Set by the test thread: every login's settings read throws.
  std::shared_ptr<std::atomic<bool>> settings_fail_ = std::make_shared<std::atomic<bool>>(false);
  StateCell state_ = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::optional<runtime::WatchSender<bool>> stop_;
  std::future<std::expected<void, runtime::RunError>> done_;
  std::uint16_t port_ = 0;
};

const std::string kLogin = frame(2, "alice secret 6699 \"client 1.0\" 3");

TEST_F(EngineTest, APlainLoginReachesTheExecutorAndItsRefusalReachesTheClient) {
  int fd = connect_client(port_);
  send_all(fd, kLogin);
  auto refusal = read_frame(fd);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, 0);
  EXPECT_EQ(refusal->payload, "refused");
  EXPECT_TRUE(closed_by_peer(fd));  // after the short linger
  EXPECT_EQ(executor_->logins.load(), 1);
  ::close(fd);
}

// Asks for STARTTLS on a new connection and runs the client's handshake;
// false when the offer, the acceptance or the handshake failed.
bool start_tls(int fd, SSL* ssl) {
  send_all(fd, frame(9200, "1 9210 9203"));
  auto offer = read_frame(fd);
  send_all(fd, frame(9210, ""));
  auto accepted = read_frame(fd);
  if (!offer || !accepted) return false;
  EXPECT_EQ(offer->payload, "1 9210 9203");
  EXPECT_EQ(accepted->type, 9211);
  SSL_set_fd(ssl, fd);
  return SSL_connect(ssl) == 1;
}

TEST_F(EngineTest, ALoginAfterStartTlsTravelsOverTls) {
  int fd = connect_client(port_);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  ASSERT_TRUE(start_tls(fd, ssl));
  ASSERT_EQ(SSL_write(ssl, kLogin.data(), static_cast<int>(kLogin.size())), static_cast<int>(kLogin.size()));
  char buffer[64];
  int got = 0;
  while (got < 11) {
    int n = SSL_read(ssl, buffer + got, static_cast<int>(sizeof buffer) - got);
    if (n <= 0) break;
    got += n;
  }
  ASSERT_EQ(got, 11);
  EXPECT_EQ(std::string(buffer + 4, 7), "refused");
  EXPECT_EQ(buffer[2], 0);
  char more;
  EXPECT_LE(SSL_read(ssl, &more, 1), 0);  // the session ended and the stream closed
  SSL_free(ssl);
  SSL_CTX_free(context);
  EXPECT_EQ(executor_->logins.load(), 1);
  ::close(fd);
}

// A TLS session keeps the queued path: frames handed to its egress while it
// waits idle reach the client through the TLS layer, never as plain bytes on
// the socket beneath it.
TEST_F(EngineTest, DeliveriesToATlsSessionGoThroughItsTlsLayer) {
  executor_->accept_logins = true;
  auto egress = executor_->egress.get_future();
  int fd = connect_client(port_);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  ASSERT_TRUE(start_tls(fd, ssl));
  ASSERT_EQ(SSL_write(ssl, kLogin.data(), static_cast<int>(kLogin.size())), static_cast<int>(kLogin.size()));
  ASSERT_EQ(egress.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  registry::TerminalEgress terminal = egress.get();
  constexpr int kFrames = 20;
  std::string expected;
  for (int i = 0; i < kFrames; ++i) {
    // Spaced out, so that the session is idle when most of them come. Real
    // time on purpose: the session's idle wait is what the case is about,
    // and nothing shows it from outside (2 ms between frames).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string bytes = frame(404, "notice " + std::to_string(i));
    expected += bytes;
    ASSERT_EQ(registry::push_outbound(terminal,
                                      registry::FramesItem{{protocol::SharedBytes::copy_of(std::string_view(bytes))}},
                                      registry::OutboundClass::Message),
              registry::PushOutcome::Queued);
  }
  std::string got;
  char buffer[256];
  while (got.size() < expected.size()) {
    int n = SSL_read(ssl, buffer, static_cast<int>(sizeof buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, expected);
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
}

// A logged-in session runs as a task of its own, after its connection's task
// has ended: while parked it still holds its permit (a ninth client of eight
// permits is refused), still wakes for a notice, gives its permit back when
// its client leaves, and the stop (in TearDown) ends every parked session
// before the listener turns Stopped, while the sessions whose clients just
// left are ending too.
TEST_F(EngineTest, ParkedSessionsKeepTheirPermitsWakeForNoticesAndEndWithTheStop) {
  executor_->accept_logins = true;
  constexpr int kPermits = 8;
  std::vector<int> clients;
  for (int i = 0; i < kPermits; ++i) {
    clients.push_back(connect_client(port_));
    send_all(clients.back(), kLogin);
  }
  // A login is counted as it starts and its egress kept as it is accepted:
  // the wait is for the egresses.
  std::vector<registry::TerminalEgress> egresses;
  ASSERT_TRUE(brellix::testing::wait_until([&] {
    std::lock_guard lock(executor_->egresses_mutex);
    egresses = executor_->egresses;
    return egresses.size() == static_cast<std::size_t>(kPermits);
  })) << egresses.size();
  // Parked by now, or soon: a notice wakes each of them.
  // The sessions are parked when the notices come: a session takes a frame
  // handed straight to its writer only while it waits idle, and taking one
  // leaves it parked.
  const std::string parked = frame(404, "parked");
  for (std::size_t i = 0; i < egresses.size(); ++i) {
    ASSERT_TRUE(brellix::testing::wait_until([&] {
      registry::OutboundItem item = registry::FramesItem{{protocol::SharedBytes::copy_of(std::string_view(parked))}};
      return egresses[i].queue.try_hand_over(item);
    })) << i;
    auto got = read_frame(clients[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->payload, "parked");
  }
  const std::string notice = frame(404, "still here");
  for (std::size_t i = 0; i < egresses.size(); ++i) {
    ASSERT_EQ(registry::push_outbound(egresses[i],
                                      registry::FramesItem{{protocol::SharedBytes::copy_of(std::string_view(notice))}},
                                      registry::OutboundClass::Message),
              registry::PushOutcome::Queued);
    auto got = read_frame(clients[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->type, 404);
    EXPECT_EQ(got->payload, "still here");
  }
  // No permit left: refused at once, not after the login timeout (5 s).
  int refused = connect_client(port_);
  pollfd watched{refused, POLLIN, 0};
  ASSERT_EQ(::poll(&watched, 1, 1'000), 1);
  EXPECT_TRUE(closed_by_peer(refused));
  ::close(refused);
  ::close(clients.front());
  // Its session ends and gives the permit back: the next client logs in.
  clients.front() = -1;
  for (int attempt = 0; attempt < 50 && clients.front() < 0; ++attempt) {
    int fd = connect_client(port_);
    send_all(fd, kLogin);
    // A login that is let in shows within 200 ms; one that is not is refused.
    (void)brellix::testing::wait_until([&] { return executor_->logins.load() != kPermits; },
                                       std::chrono::milliseconds(200), std::chrono::milliseconds(10));
    if (executor_->logins.load() == kPermits + 1) {
      clients.front() = fd;
    } else {
      ::close(fd);  // refused: the permit was not back yet
    }
  }
  ASSERT_GE(clients.front(), 0);
  EXPECT_EQ(state_->load(), static_cast<std::uint8_t>(ListenerState::Listening));
  for (int fd : clients) {
    if (fd >= 0) ::close(fd);
  }
}

// An exception escaping a session that runs as a task of its own closes
// that connection only, is logged with the peer, and gives the permit back:
// more failing sessions than there are permits leave room for a login.
TEST_F(EngineTest, AnExceptionEscapingASessionClosesOnlyItsConnectionAndFreesItsPermit) {
  ::testing::internal::CaptureStderr();
  settings_fail_->store(true);
  for (int i = 0; i < 10; ++i) {
    int fd = connect_client(port_);
    send_all(fd, kLogin);
    EXPECT_TRUE(closed_by_peer(fd)) << i;
    ::close(fd);
  }
  settings_fail_->store(false);
  int fd = connect_client(port_);
  send_all(fd, kLogin);
  auto refusal = read_frame(fd);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->payload, "refused");
  EXPECT_EQ(executor_->logins.load(), 1);
  EXPECT_EQ(state_->load(), static_cast<std::uint8_t>(ListenerState::Listening));
  ::close(fd);
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_LISTENER_CONNECTION_FAILED peer=127.0.0.1:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" error=settings failed\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace brellix::listener

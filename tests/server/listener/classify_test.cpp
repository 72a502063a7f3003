#include "listener/classify.h"

#include <gtest/gtest.h>

#include <functional>

#include <openssl/ssl.h>

#include "loopback.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/migrations.h"
#include "runtime/queue.h"
#include "runtime/timer.h"
#include "testkit/operation_logs.h"
#include "testkit/temp_dir.h"
#include "testkit/manual_clock.h"

namespace brellix::listener {
namespace {

// Classification and then the client session, if any, to its end, as the
// listener's connection task runs them (without its tail).
runtime::Awaitable<session::SessionCloseReason> classify_to_end(Socket socket, ConnectionContext context,
                                                                runtime::WatchReceiver<bool> stop) {
  AcceptedConnection connection;
  connection.shared = std::make_shared<const SharedConnectionContext>(std::move(context));
  Classified classified = co_await classify_and_hand_off(std::move(socket), std::move(connection), std::move(stop));
  if (auto* start = std::get_if<ClientSessionStart>(&classified)) {
    session::SessionCloseReason reason = co_await std::move(start->session);
    if (start->hold) start->hold->admit(start->close_gate);
    co_return reason;
  }
  co_return std::get<session::SessionCloseReason>(classified);
}

// Accepts one connection on `acceptor` and runs it as classify_to_end does.
// kept alive by: the test, which owns the acceptor and awaits this call
runtime::Awaitable<session::SessionCloseReason> accept_and_classify(Acceptor& acceptor, ConnectionContext context,
                                                                    runtime::WatchReceiver<bool> stop) {
  auto accepting = acceptor.async_accept(boost::asio::use_awaitable);
  Socket socket = co_await std::move(accepting);
  auto classify = classify_to_end(std::move(socket), std::move(context), std::move(stop));
  session::SessionCloseReason reason = co_await std::move(classify);
  co_return reason;
}

using namespace testing;
using session::LoginFrameError;
using session::SessionCloseReason;

runtime::Scheduler::Options workers() {
  runtime::Scheduler::Options options;
  options.worker_threads = 4;
  return options;
}

// A link login with every field valid.
constexpr std::string_view kLinkLogin = "peer.example 8888 \"Brellix Server 1.1.6\" 19 7 peer peer-aux peer 7";

class LinkRecorder final : public LinkAcceptor {
 public:
  runtime::Awaitable<void> accept_inbound_link(Socket, links::LinkLogin login, Framing framing,
                                               std::function<void()>) override {
    logins.push_back(std::move(login));
    framings.push_back(framing);
    co_return;
  }
  std::vector<links::LinkLogin> logins;
  std::vector<Framing> framings;
};

class ClassifyTest : public ::testing::Test {
 protected:
  ConnectionContext context() {
    ConnectionContext c;
    c.clock = &scheduler_.clock();
    c.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(1'000);
    c.max_payload = 1'000;
    c.max_buffered = 1'004;
    c.received_bytes = received_;
    c.runner = runner_;
    return c;
  }

  // Accepts one loopback connection, runs `client` on it from a thread of
  // its own and classifies the connection; `stop_after` raises the stop
  // signal that long after the client function returned.
  SessionCloseReason classify(ConnectionContext c, std::function<void(int)> client,
                              std::optional<std::chrono::milliseconds> stop_after = std::nullopt) {
    auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
    EXPECT_TRUE(acceptor);
    std::uint16_t port = port_of(*acceptor);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    std::promise<void> finished;
    auto finished_future = finished.get_future();
    std::thread peer([&, port] {
      int fd = connect_client(port);
      client(fd);
      if (stop_after) {
        // Real time on purpose: the stop is to come while the connection
        // waits for its first frame, which nothing shows from outside (the
        // caller's bound, 50 ms).
        std::this_thread::sleep_for(*stop_after);
        stop_tx.send(true);
      }
      finished_future.wait();
      ::close(fd);
    });
    auto task = accept_and_classify(*acceptor, std::move(c), std::move(stop_rx));
    auto reason = scheduler_.block_on(std::move(task));
    finished.set_value();
    peer.join();
    EXPECT_TRUE(reason);
    return reason ? *reason : session::close::Io;
  }

  runtime::Scheduler scheduler_{workers()};
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::shared_ptr<std::atomic<std::uint64_t>> received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::string big_endian_header(std::uint16_t length, std::uint16_t type) {
  return {static_cast<char>(length >> 8), static_cast<char>(length & 0xff), static_cast<char>(type >> 8),
          static_cast<char>(type & 0xff)};
}

TEST_F(ClassifyTest, EveryRefusingRowEndsWithItsCloseReasonAndNoReply) {
  struct Case {
    const char* name;
    std::string bytes;
    bool with_link_acceptor;
    SessionCloseReason expected;
    // The listener's limit on a frame's bytes, header included.
    std::size_t max_buffered = 1'004;
  };
  const Case cases[] = {
      {"nothing sent", "", false, session::close::LoginTimeout},
      {"closed before 4 bytes", std::string("\x02\x00", 2), false, session::close::PeerClosed},
      {"big-endian 920 without acceptor", big_endian_header(2, 920) + "00", false,
       SessionCloseReason::rejected(LoginFrameError::wrong_message_type(8000))},
      {"big-endian length above the maximum", big_endian_header(1'001, 920), true, session::close::Framing},
      {"little-endian length above the maximum", frame(2, std::string(1'001, 'x')), false, session::close::Framing},
      {"920 with 01", frame(920, "01"), true, SessionCloseReason::rejected(LoginFrameError::malformed_login())},
      {"valid 8000 without acceptor", frame(8000, kLinkLogin), false,
       SessionCloseReason::rejected(LoginFrameError::wrong_message_type(8000))},
      {"invalid 8000 without acceptor", frame(8000, "peer 8888"), false,
       SessionCloseReason::rejected(LoginFrameError::malformed_login())},
      {"invalid 8000 with acceptor", frame(8000, "peer 8888"), true,
       SessionCloseReason::rejected(LoginFrameError::malformed_login())},
      {"920 then a malformed link login", big_endian_header(2, 920) + "00" + big_endian_header(3, 8000) + "bad",
       true, SessionCloseReason::rejected(LoginFrameError::malformed_login())},
      {"920 then a link frame over the maximum", frame(920, "00") + big_endian_header(1'001, 8000), true,
       session::close::Framing},
      {"920 then silence", frame(920, "00"), true, session::close::LoginTimeout},
      {"malformed capability offer", frame(9200, "1 +9203"), false,
       SessionCloseReason::rejected(LoginFrameError::malformed_login())},
      {"limits no session could read frames with", frame(2, "alice secret 6699 \"client 1.0\" 3"), false,
       session::close::Framing, 1'003},
  };
  for (const auto& c : cases) {
    auto context_of_case = context();
    context_of_case.login_timeout_millis->store(200);
    if (c.with_link_acceptor) context_of_case.link_acceptor = std::make_shared<LinkRecorder>();
    context_of_case.max_buffered = c.max_buffered;
    bool closed_silently = false;
    auto reason = classify(context_of_case, [&](int fd) {
      send_all(fd, c.bytes);
      if (c.expected == session::close::PeerClosed) ::shutdown(fd, SHUT_WR);
      closed_silently = closed_by_peer(fd);
    });
    EXPECT_EQ(session::debug_text(reason), session::debug_text(c.expected)) << c.name;
    EXPECT_TRUE(closed_silently) << c.name;
  }
  EXPECT_TRUE(runner_->taken().empty());
}

TEST_F(ClassifyTest, LinkLoginsReachTheAcceptorInEitherByteOrder) {
  auto links = std::make_shared<LinkRecorder>();
  auto c = context();
  c.link_acceptor = links;
  auto be_login = big_endian_header(static_cast<std::uint16_t>(kLinkLogin.size()), 8000) + std::string(kLinkLogin);
  EXPECT_EQ(classify(c, [&](int fd) { send_all(fd, big_endian_header(2, 920) + "00" + be_login); }),
            session::close::PeerClosed);
  EXPECT_EQ(classify(c, [&](int fd) { send_all(fd, frame(920, "00") + be_login); }), session::close::PeerClosed);
  EXPECT_EQ(classify(c, [&](int fd) { send_all(fd, frame(8000, kLinkLogin)); }), session::close::PeerClosed);
  ASSERT_EQ(links->logins.size(), 3u);
  EXPECT_EQ(links->framings, (std::vector<LinkAcceptor::Framing>{LinkAcceptor::Framing::BigEndian,
                                                                  LinkAcceptor::Framing::BigEndian,
                                                                  LinkAcceptor::Framing::LittleEndian}));
  EXPECT_EQ(links->logins[0].host_name, "peer.example");
  EXPECT_EQ(links->logins[2].route_id, 7);
  // Both frames of the first connection were counted, headers included.
  EXPECT_EQ(received_->load(), 2 * (6 + be_login.size()) + frame(8000, kLinkLogin).size());
}

TEST_F(ClassifyTest, ClientFramesGoToTheSessionRunnerWithTheFirstFrameUnread) {
  // The server's operation log goes with the connection to its session.
  brellix::testing::TempDir temp;
  auto log = brellix::testing::start_operation_log_in(temp.path());
  ASSERT_TRUE(log);
  auto with_log = context();
  with_log.operation_log = log;
  const std::string login = frame(2, "alice secret 6699 \"client 1.0\" 3");
  EXPECT_EQ(classify(with_log, [&](int fd) { send_all(fd, login); }), session::close::PeerClosed);
  // 9000 on a server without guild peering is a client frame.
  EXPECT_EQ(classify(context(), [&](int fd) { send_all(fd, frame(9000, "x")); }), session::close::PeerClosed);
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), 2u);
  EXPECT_EQ(handoffs[0].already_read, std::vector<std::uint8_t>(login.begin(), login.end()));
  EXPECT_FALSE(handoffs[0].capabilities);
  EXPECT_FALSE(handoffs[0].has_deadline);
  EXPECT_FALSE(handoffs[0].tls);
  EXPECT_EQ(handoffs[0].operation_log, log.get());
  EXPECT_EQ(handoffs[1].already_read->size(), 5u);
  EXPECT_EQ(handoffs[1].operation_log, nullptr);
}

// A first frame that arrives in pieces is read as far as it has come and
// the rest awaited; the session gets it whole, in order, whatever the cuts.
TEST_F(ClassifyTest, AFirstFrameArrivingInPiecesReachesTheSessionWhole) {
  const std::string login = frame(2, "alice secret 6699 \"client 1.0\" 3");
  const std::vector<std::vector<std::size_t>> cuts = {{1}, {2, 6}, {4}, {5, login.size() - 1}, {3, 4, 9}};
  for (const auto& at : cuts) {
    EXPECT_EQ(classify(context(), [&](int fd) {
      std::size_t from = 0;
      for (std::size_t cut : at) {
        send_all(fd, login.substr(from, cut - from));
        from = cut;
        // Real time on purpose: each piece must reach the server on its own,
        // after classification has read what came before (10 ms a piece).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      send_all(fd, login.substr(from));
    }), session::close::PeerClosed);
  }
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), cuts.size());
  for (std::size_t i = 0; i < handoffs.size(); ++i) {
    EXPECT_EQ(handoffs[i].already_read, std::vector<std::uint8_t>(login.begin(), login.end())) << i;
  }
}

// A session that keeps its stream open after it returned (the linger after
// a refused login) takes a place at the close gate; beyond the gate's
// capacity the stream is closed at once.
TEST_F(ClassifyTest, LingeringStreamsBeyondTheGateAreClosedAtOnce) {
  class KeepingRunner final : public ClientSessionRunner {
   public:
    runtime::Awaitable<SessionCloseReason> run(session::ConnectionHandoff handoff) override {
      kept.push_back(std::move(handoff.stream));
      co_return SessionCloseReason::registered_login_rejected(session::RegisteredLoginRejection::WrongPassword);
    }
    std::vector<std::unique_ptr<session::ClientStream>> kept;
  };
  auto keeper = std::make_shared<KeepingRunner>();
  auto gate = std::make_shared<open_nap_tls::DetachedCloseGate>(1);
  auto c = context();
  c.runner = keeper;
  c.close_gate = gate;
  const std::string login = frame(2, "alice pw 6699 client 3");
  auto still_open = [](int fd) {
    timeval brief{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    char byte;
    return ::recv(fd, &byte, 1, 0) < 0 && errno == EAGAIN;
  };
  bool first_open = false, second_open = true;
  classify(c, [&](int fd) { send_all(fd, login); });
  EXPECT_EQ(gate->held(), 1u);
  classify(c, [&](int fd) {
    send_all(fd, login);
    second_open = still_open(fd);
  });
  EXPECT_FALSE(second_open);
  EXPECT_EQ(gate->held(), 1u);
  keeper->kept.front()->shutdown_and_close();  // the linger ends: its place is free again
  EXPECT_EQ(gate->held(), 0u);
  classify(c, [&](int fd) {
    send_all(fd, login);
    first_open = still_open(fd);
  });
  EXPECT_TRUE(first_open);
  keeper->kept.clear();
  EXPECT_EQ(gate->held(), 0u);
}

class FakeGuild final : public GuildService {
 public:
  enum class Mode { Accept, Refuse, Hang };
  explicit FakeGuild(runtime::Clock& clock) : clock_(&clock) {}

  std::string opening_server_name(const protocol::Message& first) override { return first.payload.to_string(); }
  runtime::Awaitable<std::expected<std::unique_ptr<Accepted>, Refusal>> accept_guild_handshake(
      // kept alive by: the connection task, which owns the socket and awaits this call
      Socket&, protocol::Message) override {
    std::expected<std::unique_ptr<Accepted>, Refusal> outcome(std::make_unique<Accepted>());
    if (mode == Mode::Refuse) outcome = std::unexpected(refusal);
    if (mode == Mode::Hang) co_await runtime::sleep_for(*clock_, std::chrono::hours(1));
    co_return outcome;
  }
  // kept alive by: the connection task, which owns the socket and awaits this call
  runtime::Awaitable<void> send_guild_refusal(Socket&, std::uint16_t reason) override {
    refusals_sent.push_back(reason);
    co_return;
  }
  runtime::Awaitable<void> run_guild_peer_session(Socket, std::unique_ptr<Accepted> accepted) override {
    if (accepted) ++sessions;
    co_return;
  }
  void record_guild_link_event(observability::GuildLinkEventKind kind, std::string_view peer_server,
                               std::string_view detail) override {
    events.push_back(std::string(observability::guild_link_event_name(kind)) + " " + std::string(peer_server) + " " +
                     std::string(detail));
  }

  Mode mode = Mode::Accept;
  Refusal refusal;
  std::vector<std::uint16_t> refusals_sent;
  std::vector<std::string> events;
  int sessions = 0;

 private:
  runtime::Clock* clock_;
};

TEST_F(ClassifyTest, GuildOpeningsRunTheHandshakeWithItsRefusalsAndTimeLimit) {
  brellix::testing::ManualClock manual;
  auto guild = std::make_shared<FakeGuild>(manual);
  auto c = context();
  c.clock = &manual;
  c.guild_service = guild;
  auto open_guild = [](int fd) { send_all(fd, frame(9000, "peer.example")); };

  EXPECT_EQ(classify(c, open_guild), session::close::PeerClosed);
  EXPECT_EQ(guild->sessions, 1);

  guild->mode = FakeGuild::Mode::Refuse;
  // A network failure is recorded as failed, every refusal as refused.
  guild->refusal = GuildService::Refusal{8, "network", "handshake-read", std::nullopt};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(classify(c, open_guild), session::close::PeerClosed);
  guild->refusal = GuildService::Refusal{4, "remote", "bad-proof", 4};
  EXPECT_EQ(classify(c, open_guild), session::close::PeerClosed);

  guild->mode = FakeGuild::Mode::Hang;
  EXPECT_EQ(classify(c,
                     [&](int fd) {
                       open_guild(fd);
                       ASSERT_TRUE(manual.wait_for_timers(2, std::chrono::seconds(5)));
                       manual.advance(std::chrono::seconds(30));
                     }),
            session::close::PeerClosed);
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines,
            "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=8 by=network detail=handshake-read\n"
            "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=4 by=remote detail=bad-proof\n"
            "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=2 detail=timeout\n");
  EXPECT_EQ(guild->refusals_sent, (std::vector<std::uint16_t>{4, 2}));
  EXPECT_EQ(guild->events, (std::vector<std::string>{"guild.failed peer.example handshake-read",
                                                     "guild.refused peer.example bad-proof",
                                                     "guild.failed peer.example timeout"}));
  EXPECT_EQ(guild->sessions, 1);
}

TEST_F(ClassifyTest, AStopWhileWaitingForTheFirstFrameEndsWithShutdown) {
  auto c = context();
  c.login_timeout_millis->store(10'000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(classify(c, [](int) {}, std::chrono::milliseconds(50)), session::close::Shutdown);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The stop signal is looked at before a first frame that has already
// arrived is read: a stopping server starts no session for it.
TEST_F(ClassifyTest, AStopRaisedBeforeAWaitingFirstFrameIsReadEndsWithShutdown) {
  auto acceptor = bind_listener_socket(scheduler_.executor(), loopback());
  ASSERT_TRUE(acceptor);
  int fd = connect_client(port_of(*acceptor));
  send_all(fd, frame(2, "alice secret 6699 \"client 1.0\" 3"));
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  stop_tx.send(true);
  auto task = accept_and_classify(*acceptor, context(), std::move(stop_rx));
  auto reason = scheduler_.block_on(std::move(task));
  ::close(fd);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, session::close::Shutdown);
  EXPECT_TRUE(runner_->taken().empty());
}

// A TLS acceptor source over a freshly created self-signed certificate.
class StartTlsTest : public ClassifyTest {
 protected:
  void SetUp() override {
    auto database = persistence::open_and_migrate_main_database(dir_.path() / "main.sqlite");
    ASSERT_TRUE(database);
    auto certificate = open_nap_tls::load_or_create_self_signed_certificate(*database, kNow);
    ASSERT_TRUE(certificate);
    not_after_ = certificate->not_after;
    auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(
        std::move(*certificate), std::make_shared<open_nap_tls::AdminCertificateState>());
    source_ = open_nap_tls::build_client_tls_config(resolver, true);
    ASSERT_TRUE(source_);
  }

  ConnectionContext tls_context() {
    auto c = context();
    c.tls = source_;
    c.tls_enabled = switch_;
    c.unix_now = [this] { return clock_now_.load(); };
    return c;
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  brellix::testing::TempDir dir_;
  std::shared_ptr<open_nap_tls::TlsAcceptorSource> source_;
  std::shared_ptr<std::atomic<bool>> switch_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<std::int64_t> clock_now_{kNow};
  std::int64_t not_after_ = 0;
};

TEST_F(StartTlsTest, NegotiationRepliesFollowTheOfferAndTheCertificate) {
  struct Case {
    std::string offer;
    bool tls_usable;
    ReadFrame expected;
  };
  const Case cases[] = {
      {"0 9203", true, {9202, "1"}},
      {"1 9210 9203", false, {9201, "1 9203"}},
      {"1 9274 9203 9203", true, {9201, "1 9274 9203"}},
      {"1 9400 9204", true, {9201, "1 9400 9204"}},
  };
  for (const auto& c : cases) {
    auto ctx = tls_context();
    switch_->store(c.tls_usable);
    std::optional<ReadFrame> reply;
    EXPECT_EQ(classify(ctx,
                       [&](int fd) {
                         send_all(fd, frame(9200, c.offer));
                         reply = read_frame(fd);
                       }),
              session::close::PeerClosed);
    ASSERT_TRUE(reply) << c.offer;
    EXPECT_EQ(reply->type, c.expected.type) << c.offer;
    EXPECT_EQ(reply->payload, c.expected.payload) << c.offer;
  }
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), 4u);
  for (const auto& handoff : handoffs) {
    EXPECT_TRUE(handoff.capabilities);
    EXPECT_TRUE(handoff.has_deadline);
    EXPECT_FALSE(handoff.already_read);
    EXPECT_FALSE(handoff.tls);
  }
  EXPECT_TRUE(handoffs[2].capabilities->hash_proof);
}

TEST_F(StartTlsTest, AcceptedStartTlsHandsATlsStreamToTheSession) {
  runner_->greeting = "hello over tls";
  std::string received;
  std::optional<ReadFrame> offer_reply, starttls_reply;
  auto ctx = tls_context();
  EXPECT_EQ(classify(ctx,
                     [&](int fd) {
                       send_all(fd, frame(9200, "1 9210 9203"));
                       offer_reply = read_frame(fd);
                       send_all(fd, frame(9210, ""));
                       starttls_reply = read_frame(fd);
                       SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
                       SSL* ssl = SSL_new(client_ctx);
                       SSL_set_fd(ssl, fd);
                       if (SSL_connect(ssl) == 1) {
                         char buffer[64];
                         int got = SSL_read(ssl, buffer, sizeof buffer);
                         if (got > 0) received.assign(buffer, static_cast<std::size_t>(got));
                         const char* version = SSL_get_version(ssl);
                         EXPECT_TRUE(std::string_view(version) == "TLSv1.3") << version;
                       }
                       SSL_free(ssl);
                       SSL_CTX_free(client_ctx);
                     }),
            session::close::PeerClosed);
  ASSERT_TRUE(offer_reply && starttls_reply);
  EXPECT_EQ(offer_reply->payload, "1 9210 9203");
  EXPECT_EQ(starttls_reply->type, 9211);
  EXPECT_EQ(starttls_reply->payload, "");
  EXPECT_EQ(received, "hello over tls");
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_TRUE(handoffs[0].tls);
  EXPECT_TRUE(handoffs[0].capabilities->client_max_payload);
  EXPECT_FALSE(handoffs[0].capabilities->starttls);
}

TEST_F(StartTlsTest, TlsIsNotOfferedWithoutAValidCertificateOrWithTheSwitchOff) {
  struct Case {
    const char* name;
    bool switch_on;
    bool with_source;
    std::int64_t now;
  };
  const Case cases[] = {
      {"switch off", false, true, kNow},
      {"no certificate source", true, false, kNow},
      {"certificate expired", true, true, 4'000'000'000},
  };
  for (const auto& c : cases) {
    switch_->store(c.switch_on);
    clock_now_ = c.now;
    auto ctx = tls_context();
    if (!c.with_source) ctx.tls.reset();
    std::optional<ReadFrame> reply;
    classify(ctx, [&](int fd) {
      send_all(fd, frame(9200, "1 9210 9203"));
      reply = read_frame(fd);
    });
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->payload, "1 9203") << c.name;
  }
}

TEST_F(StartTlsTest, ACertificateExpiringAfterTheOfferIsAnsweredWith9212) {
  std::optional<ReadFrame> offer_reply, starttls_reply;
  auto ctx = tls_context();
  EXPECT_EQ(classify(ctx,
                     [&](int fd) {
                       send_all(fd, frame(9200, "1 9210"));
                       offer_reply = read_frame(fd);
                       clock_now_ = not_after_;
                       send_all(fd, frame(9210, ""));
                       starttls_reply = read_frame(fd);
                     }),
            session::close::PeerClosed);
  ASSERT_TRUE(offer_reply && starttls_reply);
  EXPECT_EQ(offer_reply->payload, "1 9210");
  EXPECT_EQ(starttls_reply->type, 9212);
  EXPECT_EQ(starttls_reply->payload, "1");
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_FALSE(handoffs[0].tls);
  EXPECT_FALSE(handoffs[0].already_read);  // the 9210 was consumed
}

TEST_F(StartTlsTest, AFrameOtherThan9210AfterTheOfferStartsAPlainSession) {
  const std::string login = frame(2, "alice pw 6699 client 3");
  auto ctx = tls_context();
  classify(ctx, [&](int fd) {
    send_all(fd, frame(9200, "1 9210"));
    (void)read_frame(fd);
    send_all(fd, login);
  });
  auto handoffs = runner_->taken();
  ASSERT_EQ(handoffs.size(), 1u);
  EXPECT_EQ(handoffs[0].already_read, std::vector<std::uint8_t>(login.begin(), login.end()));
}

TEST_F(StartTlsTest, EarlyBytesBadRequestsAndFailedHandshakesEndWithFraming) {
  struct Case {
    const char* name;
    std::string after_offer;
    bool expects_9211;
  };
  const Case cases[] = {
      {"ClientHello in the same write as 9210", frame(9210, "") + std::string("\x16\x03\x01", 3), false},
      {"9210 with a payload", frame(9210, "x"), false},
      {"plain text after 9211", "", true},
  };
  for (const auto& c : cases) {
    auto ctx = tls_context();
    std::optional<ReadFrame> after;
    ::testing::internal::CaptureStderr();
    auto reason = classify(ctx, [&](int fd) {
      send_all(fd, frame(9200, "1 9210"));
      (void)read_frame(fd);
      if (c.expects_9211) {
        send_all(fd, frame(9210, ""));
        after = read_frame(fd);
        send_all(fd, "GET / HTTP/1.0\r\n\r\n");
      } else {
        send_all(fd, c.after_offer);
        after = read_frame(fd);
      }
    });
    std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reason, session::close::Framing) << c.name;
    if (c.expects_9211) {
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->type, 9211);
      EXPECT_EQ(lines.rfind("BRELLIX_OPEN_NAP_TLS_HANDSHAKE_FAILED ip=127.0.0.1 error=", 0), 0u) << lines;
    } else {
      EXPECT_FALSE(after) << c.name;
      EXPECT_EQ(lines, "") << c.name;
    }
  }
  EXPECT_TRUE(runner_->taken().empty());
}

}  // namespace
}  // namespace brellix::listener

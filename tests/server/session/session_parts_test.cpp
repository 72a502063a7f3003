// The small pieces of the engine: holding outbound items, the input
// receipts, the notices, the outbound byte limit and the terminal handles a
// built context gives out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/frame.h"
#include "runtime/clock.h"
#include "session/engine.h"
#include "session/notices.h"
#include "session/plain_tcp_stream.h"
#include "session/runner.h"
#include "session/session_values.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

registry::OutboundItem frames_of_size(std::size_t bytes) {
  return registry::FramesItem{{SharedBytes::copy_of(std::string(bytes, 'x'))}};
}

TEST(CheckPendingBytes, FirstItemAlwaysFitsLaterOnesWithinTheLimit) {
  HeldOutbound held{{}, 0, 100};
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(150)), std::nullopt);
  EXPECT_EQ(held.held_bytes, 150u);
  EXPECT_EQ(check_pending_bytes(held, frames_of_size(1)), close::Backpressure);
  EXPECT_EQ(held.items.size(), 1u);

  HeldOutbound roomy{{}, 0, 100};
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(60)), std::nullopt);
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(40)), std::nullopt);
  EXPECT_EQ(check_pending_bytes(roomy, registry::BarrierItem{}), std::nullopt);  // no frames, no bytes
  EXPECT_EQ(check_pending_bytes(roomy, frames_of_size(1)), close::Backpressure);
  EXPECT_EQ(roomy.held_bytes, 100u);
}

TEST(AdvanceReceiveWaiters, FireOnceMoreThanTheirCountIsConsumed) {
  std::vector<ReceiveWaiter> waiters;
  auto [a_sender, a_receiver] = runtime::make_oneshot<std::monostate>();
  auto [b_sender, b_receiver] = runtime::make_oneshot<std::monostate>();
  auto [c_sender, c_receiver] = runtime::make_oneshot<std::monostate>();
  waiters.push_back({std::move(a_sender), 0});
  waiters.push_back({std::move(b_sender), 100});
  waiters.push_back({std::move(c_sender), 5});
  advance_receive_waiters(waiters, 0);  // an unpacked message: nothing consumed
  EXPECT_FALSE(a_receiver.try_receive().has_value());
  advance_receive_waiters(waiters, 10);
  EXPECT_TRUE(a_receiver.try_receive().has_value());
  EXPECT_TRUE(c_receiver.try_receive().has_value());
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_EQ(waiters[0].remaining, 90u);
  advance_receive_waiters(waiters, 90);
  EXPECT_FALSE(b_receiver.try_receive().has_value());
  advance_receive_waiters(waiters, 1);
  EXPECT_TRUE(b_receiver.try_receive().has_value());
  EXPECT_TRUE(waiters.empty());
}

TEST(Notices, LineEndsAndConditions) {
  EXPECT_EQ(notice_message_payload("Server", "a\nb\r\nc\rd"), "Server a\r\nb\r\nc\r\nd");
  EXPECT_EQ(*login_notice_frame(false, "Server", "hi", false, protocol::Encoding::Cp932, 1000), std::nullopt);
  EXPECT_EQ(*login_notice_frame(true, "Server", "hi", true, protocol::Encoding::Cp932, 1000), std::nullopt);
  EXPECT_EQ(*login_notice_frame(true, "Server", "", false, protocol::Encoding::Cp932, 1000), std::nullopt);
  auto notice = login_notice_frame(true, "Server", "welcome", false, protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(notice && *notice);
  EXPECT_EQ(**notice, *protocol::encode_frame({205, SharedBytes::copy_of("Server welcome")}, 1000));
  // A text CP932 cannot carry fails for a CP932 session, passes as raw UTF-8.
  EXPECT_FALSE(login_notice_frame(true, "Server", "\xF0\x9F\x98\x80", false, protocol::Encoding::Cp932, 1000).has_value());
  EXPECT_TRUE(login_notice_frame(true, "Server", "\xF0\x9F\x98\x80", false, protocol::Encoding::Utf8, 1000).has_value());
  EXPECT_EQ(login_notice_frame(true, "Server", std::string(100, 'x'), false, protocol::Encoding::Cp932, 50).error(),
            NoticeError::TooLarge);

  EXPECT_EQ(*consent_notice_frame("Server", "  \r\n ", "yes", protocol::Encoding::Cp932, 1000), std::nullopt);
  auto consent = consent_notice_frame("Server", "Type {phrase} to accept; {phrase}!", "I agree", protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(consent && *consent);
  EXPECT_EQ(**consent,
            *protocol::encode_frame({205, SharedBytes::copy_of("Server Type I agree to accept; I agree!")}, 1000));
}

TEST(Notices, ShareUnavailableInTheSettingsLocale) {
  LoginSettings settings;
  settings.locale = settings::ProtocolLocale::En;
  auto notice = share_unavailable_notice(settings, protocol::Encoding::Cp932, 1000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, *protocol::encode_frame(
                         {404, SharedBytes::copy_of("Sharing, search and browse are unavailable because of a server "
                                                    "failure. Chat and private messages still work.")},
                         1000));
  EXPECT_FALSE(share_unavailable_notice(settings, protocol::Encoding::Cp932, 10));
}

TEST(SessionValues, OutboundByteLimit) {
  EXPECT_EQ(outbound_byte_limit(65535, 0, 100), 65539u);
  EXPECT_EQ(outbound_byte_limit(8192, 16ull << 30, 1024), (16ull << 30) / 4 / 1024);
  EXPECT_EQ(outbound_byte_limit(8192, 1 << 20, 1 << 16), 8196u);
  EXPECT_EQ(outbound_byte_limit(100, 4000, 0), 1000u);  // maxSessions 0 counts as 1
}

TEST(Runner, WhichReasonsLinger) {
  EXPECT_TRUE(lingers_after(close::LoginTimeout));
  EXPECT_TRUE(lingers_after(SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword)));
  EXPECT_TRUE(lingers_after(SessionCloseReason::rejected(LoginFrameError::second_login())));
  EXPECT_TRUE(lingers_after(SessionCloseReason::rejected(LoginFrameError::wrong_message_type(205))));
  EXPECT_FALSE(lingers_after(close::Framing));
  EXPECT_FALSE(lingers_after(close::PeerClosed));
  EXPECT_FALSE(lingers_after(close::Shutdown));
}

}  // namespace
}  // namespace brellix::session

#include "settings/store/open_nap_settings.h"
#include "testkit/manual_clock.h"

namespace brellix::session {
namespace {

// What the registry keeps of a session (its egress and close signal) must
// see the session's end: pushes refused as closed, the bytes still queued
// given back to the budget the egress charges, a close signal with nobody
// left to tell answered without harm; and while the session lives, the
// queue's slots and the byte limit still bound what producers queue.
TEST(Runner, TheTerminalHandlesOfABuiltContextSeeItsLimitsAndItsEnd) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket server(io);
  acceptor.accept(server);
  brellix::testing::ManualClock clock;
  auto [stop_sender, stop_receiver] = runtime::make_watch(false);
  SessionValues values;
  values.outbound_byte_limit = 4096;
  ConnectionHandoff handoff(std::make_unique<PlainTcpStream>(std::move(server)), std::move(stop_receiver), &clock,
                            values);
  auto built = build_session_context(std::move(handoff));
  ASSERT_TRUE(built.has_value());
  auto& context = **built;
  registry::TerminalEgress kept = context.egress;
  registry::CloseSignal kept_close = context.close_sender;
  ASSERT_NE(kept.budget, nullptr);
  EXPECT_EQ(context.outbound.receiver.budget(), kept.budget.get());

  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Queued);
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Queued);
  const std::uint64_t charged = kept.budget->used.load();
  EXPECT_GT(charged, 0u);
  // Past the byte limit: refused, and nothing more is charged.
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(values.outbound_byte_limit)), registry::PushOutcome::Full);
  EXPECT_EQ(kept.budget->used.load(), charged);
  // One taken by the session gives its cost back at once.
  auto taken = context.outbound.receiver.try_receive();
  ASSERT_TRUE(taken.has_value());
  EXPECT_LT(kept.budget->used.load(), charged);
  EXPECT_FALSE(context.close_receiver.borrow());
  (void)kept_close.send(true);
  EXPECT_TRUE(context.close_receiver.borrow());

  context.stream->close();
  built->reset();
  EXPECT_EQ(kept.budget->used.load(), 0u);
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Closed);
  EXPECT_EQ(kept.budget->used.load(), 0u);
  (void)kept_close.send(false);
}

// Every session keeps its login settings source for as long as it lives:
// the copies the listener hands to each session must share the one function
// and its captures (a copy per session would be a block per session), and
// each must still read the settings as they are now, not as they were when
// it was copied.
TEST(LoginSettingsSource, CopiesShareTheFunctionAndReadTheSettingsOfNow) {
  struct Reader {
    std::shared_ptr<int> copies;
    std::shared_ptr<std::string> identity;
    Reader(std::shared_ptr<int> c, std::shared_ptr<std::string> i) : copies(std::move(c)), identity(std::move(i)) {}
    Reader(const Reader& other) : copies(other.copies), identity(other.identity) { ++*copies; }
    Reader(Reader&&) = default;
    LoginSettings operator()() const {
      LoginSettings settings;
      settings.identity_text = *identity;
      return settings;
    }
  };
  auto copies = std::make_shared<int>(0);
  auto identity = std::make_shared<std::string>("first");

  LoginSettingsSource empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(LoginSettingsSource(nullptr));

  LoginSettingsSource source = Reader(copies, identity);
  const int made = *copies;
  std::vector<LoginSettingsSource> sessions(50, source);
  LoginSettingsSource moved = std::move(sessions.back());
  sessions.pop_back();
  EXPECT_EQ(*copies, made);
  // The captures are held once, by the one function.
  EXPECT_EQ(identity.use_count(), 2);

  *identity = "second";
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved().identity_text, "second");
  for (const auto& copy : sessions) {
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy().identity_text, "second");
  }
  // The function lives while a copy does.
  source = nullptr;
  sessions.clear();
  EXPECT_FALSE(source);
  EXPECT_EQ(moved().identity_text, "second");
  moved = LoginSettingsSource();
  EXPECT_EQ(identity.use_count(), 1);
}

TEST(SessionValues, FromTheSettingsSnapshot) {
  settings::OpenNapSettings snapshot;
  snapshot.max_payload = 4096;
  snapshot.max_sessions = 100;
  snapshot.login_timeout = {12, 500'000'000};
  snapshot.client_payload_limits.default_max_payload = 2048;
  snapshot.client_payload_limits.brellix_client_max_payload = 16384;
  snapshot.qeb_compression.min_bytes = 0;
  snapshot.qeb_hash_proof.interval_secs = 30;
  snapshot.qeb_hash_proof.reply_timeout_secs = 0;
  auto values = session_values_from(snapshot, 400'000'000);
  EXPECT_EQ(values.max_payload, 4096u);
  EXPECT_EQ(values.outbound_byte_limit, 1'000'000u);
  EXPECT_EQ(values.first_frame_timeout, std::chrono::milliseconds(12'500));
  EXPECT_EQ(values.default_client_max_payload, 2048);
  EXPECT_EQ(values.brellix_client_max_payload, 16384);
  EXPECT_EQ(values.compression_threshold, 512u);
  EXPECT_EQ(values.hash_proof_interval, std::chrono::seconds(30));
  EXPECT_EQ(values.hash_proof_reply_timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace brellix::session

// The session runner: which close reasons linger, the terminal handles a
// built context gives out, and what a built context reads back of its login
// and its activity.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/frame.h"
#include "runtime/clock.h"
#include "registry/session_registry.h"
#include "session/context.h"
#include "session/plain_tcp_stream.h"
#include "session/runner.h"
#include "session/session_values.h"
#include "testkit/manual_clock.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;

registry::OutboundItem frames_of_size(std::size_t bytes) {
  return registry::FramesItem{{SharedBytes::copy_of(std::string(bytes, 'x'))}};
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
  SessionServices parts;
  parts.clock = &clock;
  parts.values.outbound_byte_limit = 4096;
  auto services = SharedServices::make(std::move(parts));
  const SessionValues& values = services->values;
  ConnectionHandoff handoff(std::make_unique<PlainTcpStream>(std::move(server)), std::move(stop_receiver), services);
  auto built = build_session_context(std::move(handoff));
  ASSERT_TRUE(built.has_value());
  auto& context = **built;
  registry::TerminalEgress kept = context.egress();
  registry::CloseSignal kept_close = context.close_signal();
  ASSERT_NE(kept.budget(), nullptr);
  EXPECT_EQ(context.outbound.receiver.budget(), kept.budget());

  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Queued);
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Queued);
  const std::uint64_t charged = kept.budget()->used.load();
  EXPECT_GT(charged, 0u);
  // Past the byte limit: refused, and nothing more is charged.
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(values.outbound_byte_limit)), registry::PushOutcome::Full);
  EXPECT_EQ(kept.budget()->used.load(), charged);
  // One taken by the session gives its cost back at once.
  auto taken = context.outbound.receiver.try_receive();
  ASSERT_TRUE(taken.has_value());
  EXPECT_LT(kept.budget()->used.load(), charged);
  EXPECT_FALSE(context.close_receiver.borrow());
  (void)kept_close.send(true);
  EXPECT_TRUE(context.close_receiver.borrow());

  context.stream->close();
  built->reset();
  EXPECT_EQ(kept.budget()->used.load(), 0u);
  EXPECT_EQ(registry::push_outbound(kept, frames_of_size(10)), registry::PushOutcome::Closed);
  EXPECT_EQ(kept.budget()->used.load(), 0u);
  (void)kept_close.send(false);
}

// A context built on one end of a loopback connection.
struct BuiltContext {
  BuiltContext() {
    client.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket server(io);
    acceptor.accept(server);
    auto [stop_sender, stop_receiver] = runtime::make_watch(false);
    SessionServices parts;
    parts.clock = &clock;
    auto services = SharedServices::make(std::move(parts));
    ConnectionHandoff handoff(std::make_unique<PlainTcpStream>(std::move(server)), std::move(stop_receiver),
                              std::move(services));
    auto made = build_session_context(std::move(handoff));
    if (made) built = std::move(*made);
  }
  ~BuiltContext() {
    if (built) built->stream->close();
  }

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  boost::asio::ip::tcp::socket client{io};
  brellix::testing::ManualClock clock;
  std::unique_ptr<ClientSessionContext> built;
};

// A logged-in session's key is the one its registration holds: it is kept
// there alone, and still reads the same once the registration has ended
// (the session's end lines read it then). A key without a registration
// is kept with the rare parts.
TEST(Runner, TheSessionKeyReadsTheSameWhileAndAfterTheRegistrationLasts) {
  BuiltContext made;
  ASSERT_NE(made.built, nullptr);
  auto& context = *made.built;
  EXPECT_EQ(context.session_key(), std::nullopt);
  auto registry = registry::SessionRegistry::create();
  auto key = registry->reserve_additional_terminal(registry::name_key("alice"), registry::SessionId::random());
  ASSERT_TRUE(key.has_value());
  context.registration.emplace(session_command::SessionRegistration(registry::make_cleanup_route(registry), *key));
  context.set_session_key(*key);
  EXPECT_EQ(context.session_key(), *key);
  EXPECT_EQ(context.rare, nullptr);
  (void)context.registration->clean_up_session();
  context.end_registration();
  EXPECT_FALSE(context.registration);
  EXPECT_EQ(context.session_key(), *key);

  BuiltContext apart;
  ASSERT_NE(apart.built, nullptr);
  const registry::SessionKey other{registry::SessionId::random(), 3};
  apart.built->set_session_key(other);
  EXPECT_EQ(apart.built->session_key(), other);
  EXPECT_NE(apart.built->rare, nullptr);
}

// A logged-in session keeps its channel list generation as a bit when the
// login handed over its key's own generation, and any other one with the
// rare parts; it reads the same either way.
TEST(Runner, TheChannelListGenerationReadsAsTheLoginHandedIt) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> key_generation;
    std::optional<std::uint64_t> handed;
    bool kept_apart;
  };
  const Case cases[] = {
      {"the key's generation", 7, 7, false},
      {"another generation", 7, 9, true},
      {"none handed", 7, std::nullopt, false},
      {"no session key", std::nullopt, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltContext made;
    ASSERT_NE(made.built, nullptr);
    auto& context = *made.built;
    EXPECT_EQ(context.channel_list(), std::nullopt);
    if (c.key_generation) {
      context.set_session_key(registry::SessionKey{registry::SessionId::random(), *c.key_generation});
    }
    context.set_channel_list(c.handed);
    EXPECT_EQ(context.channel_list(), c.handed);
    EXPECT_EQ(context.rare && context.rare->channel_list, c.kept_apart);
    // A later generation replaces the one kept apart.
    if (c.key_generation) {
      context.set_channel_list(*c.key_generation);
      EXPECT_EQ(context.channel_list(), c.key_generation);
    }
  }
}

// The session-end line's activity: a message type reads as noted, type 0
// included, only once one was noted; a payload count past 32 bits reads as
// the largest it holds.
TEST(Runner, TheActivityRecordReadsTheTypesAndMomentsNoted) {
  brellix::testing::ManualClock clock;
  ActivityRecord activity;
  EXPECT_EQ(activity.last_received_type(), std::nullopt);
  EXPECT_EQ(activity.last_sent_type(), std::nullopt);
  EXPECT_EQ(activity.last_pong_at(), std::nullopt);
  const auto at = clock.now();
  activity.note_received(0, at);
  activity.note_sent(65535, at + std::chrono::seconds(1), 40);
  EXPECT_EQ(activity.last_received_type(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(activity.last_received_at(), std::optional(at));
  EXPECT_EQ(activity.last_sent_type(), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(activity.last_sent_at(), std::optional(at + std::chrono::seconds(1)));
  EXPECT_EQ(activity.last_sent_payload_bytes(), 40u);
  EXPECT_EQ(activity.last_pong_at(), std::nullopt);
  activity.note_sent(1, at, std::uint64_t{1} << 33);
  EXPECT_EQ(activity.last_sent_payload_bytes(), UINT32_MAX);
}

}  // namespace
}  // namespace brellix::session

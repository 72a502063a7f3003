// The session runner: which close reasons linger, and the terminal handles a
// built context gives out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "protocol/frame.h"
#include "runtime/clock.h"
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

}  // namespace
}  // namespace brellix::session

#include "session/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

#include "observability/session_lines.h"
#include "session/direct_writer.h"
#include "session/engine.h"
#include "session/session_block.h"
#include "support/crypto.h"

namespace brellix::session {

namespace {

// Waits for the stop signal to change, or the linger time to pass, then
// shuts the socket down and closes it. Nothing is read meanwhile.
runtime::Awaitable<void> linger_refused_connection(std::unique_ptr<ClientStream> stream,
                                                   runtime::WatchReceiver<bool> stop, runtime::Clock* clock,
                                                   std::chrono::milliseconds linger) {
  using R = std::monostate;
  auto stopped = runtime::branch(stop.changed_source(),
                                 [](std::expected<void, runtime::WatchError>) -> std::optional<R> { return R{}; });
  auto elapsed = runtime::branch(runtime::deadline(*clock, clock->now() + linger),
                                 [](std::monostate) -> std::optional<R> { return R{}; });
  auto wait = runtime::select(std::move(stopped), std::move(elapsed));
  co_await std::move(wait);
  stream->shutdown_and_close();
}

std::optional<std::uint64_t> ago_ms(runtime::Clock& clock, const std::optional<runtime::SteadyTime>& at) {
  if (!at) return std::nullopt;
  auto elapsed = clock.now() - *at;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void write_session_end(const ClientSessionContext& c, const SessionCloseReason& reason) {
  observability::SessionEndRecord record;
  record.user = std::string(*c.user_name);
  record.ip = c.peer.ip_text();
  record.peer_port = c.peer.port;
  if (c.local_port) record.local_port = *c.local_port;
  if (c.login_completed_at) {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(c.services->clock->now() - *c.login_completed_at);
    record.connected_seconds = seconds.count() < 0 ? 0 : static_cast<std::uint64_t>(seconds.count());
  }
  if (auto type = c.activity.last_received_type()) record.last_received_message_type = std::to_string(*type);
  record.last_received_ago_ms = ago_ms(*c.services->clock, c.activity.last_received_at());
  if (auto type = c.activity.last_sent_type()) record.last_sent_message_type = std::to_string(*type);
  record.last_sent_ago_ms = ago_ms(*c.services->clock, c.activity.last_sent_at());
  record.last_sent_payload_bytes = c.activity.last_sent_payload_bytes();
  record.last_pong_ago_ms = ago_ms(*c.services->clock, c.activity.last_pong_at());
  if (c.rare && c.rare->ghost_kill) {
    record.new_peer_port = c.rare->ghost_kill->new_peer_port;
    record.new_local_port = c.rare->ghost_kill->new_local_port;
  }
  record.end_reason = debug_text(reason);
  observability::log_session_end(record);
}

}  // namespace

std::expected<std::unique_ptr<ClientSessionContext>, SessionCloseReason> build_session_context(
    ConnectionHandoff handoff) {
  // The values of the services, which the context takes over below.
  const SessionValues& values = handoff.services->values;
  auto decoder = protocol::FrameDecoder::create(values.max_payload, values.max_payload + 4);
  if (!decoder) return std::unexpected(close::Framing);
  auto [auth_sender, auth_receiver] = runtime::make_oneshot<session_command::LoginReply>();
  auto block = std::make_shared<SessionBlock>(registry::OutboundLimits(values.outbound_byte_limit));
  block->signal().own(block);
  auto terminal = registry::make_terminal_egress_in(
      std::shared_ptr<registry::TerminalBlock>(block, &block->terminal()));

  // The stream outlives the reader (declared before it in the context), and
  // a readiness wait that completes after the reader is gone reads nothing.
  // From here on the reader's state holds the block: the context's delete
  // lets it go.
  std::unique_ptr<ClientSessionContext> c(::new (block->context_room()) ClientSessionContext(
      std::move(handoff.stream), std::min<std::size_t>(values.max_payload + 4, kReadChunkBytes),
      std::shared_ptr<runtime::BufferedReader::StateRoom>(block, &block->reader()), std::move(*decoder),
      std::move(handoff.stop), std::move(terminal.egress), OutboundSide{std::move(terminal.receiver), nullptr},
      std::move(terminal.close_signal), std::move(terminal.close_receiver)));
  block.reset();
  c->tail = std::move(handoff.tail);
  c->login = std::make_unique<LoginParts>();
  auto& login = *c->login;
  if (handoff.already_read && !handoff.already_read->empty()) login.pushed_back = std::move(handoff.already_read);
  login.auth_sender.emplace(std::move(auth_sender));
  login.auth_receiver.emplace(std::move(auth_receiver));
  login.logged_in = std::move(handoff.logged_in);
  c->services = std::move(handoff.services);
  if (handoff.peer) {
    c->peer = *handoff.peer;
  } else if (auto peer = c->stream->peer_address()) {
    c->peer = *peer;
  }
  login.local = handoff.local ? handoff.local : c->stream->local_address();
  if (login.local) c->local_port = login.local->port;
  login.login_deadline = handoff.login_deadline;
  if (handoff.capabilities) {
    c->capabilities = SessionCapabilities(*handoff.capabilities);
    login.accepted_capabilities = std::move(handoff.capabilities->accepted);
  }
  if (c->capabilities.fingerprint) c->set_fingerprint(true);
  c->encoding = values.encoding;
  c->negotiation_pending = handoff.negotiation_pending;
  (void)support::fill_random(std::span<std::uint8_t>(login.nonce.data(), login.nonce.size()));
  return c;
}

bool lingers_after(const SessionCloseReason& reason) {
  switch (reason.kind) {
    case SessionCloseReason::Kind::LoginTimeout:
    case SessionCloseReason::Kind::RegisteredLoginRejected:
      return true;
    case SessionCloseReason::Kind::Rejected:
      return reason.login_error.kind != LoginFrameError::Kind::Framing;
    default:
      return false;
  }
}

void finish_client_connection(std::unique_ptr<ClientSessionContext> context, const SessionCloseReason& reason,
                              const boost::asio::any_io_executor& executor) {
  bool stopping = context->stop.borrow();
  if (lingers_after(reason) && !stopping) {
    boost::asio::co_spawn(executor,
                          linger_refused_connection(std::move(context->stream), std::move(context->stop),
                                                    context->services->clock, context->services->values.refused_linger),
                          boost::asio::detached);
  } else {
    context->stream->close();
  }
  context.reset();
}

namespace {

runtime::Awaitable<void> nothing_to_run() { co_return; }

// The end of a built context's session: the close lines, then the
// connection's end.
void end_built_session(std::unique_ptr<ClientSessionContext> context, const SessionCloseReason& reason,
                       const boost::asio::any_io_executor& executor) {
  // The label is made only when the close is one that writes a line.
  if (context->session_key() && error_identifier(reason)) log_abnormal_session_close(reason, identity_label(*context));
  if (context->user_name) write_session_end(*context, reason);
  finish_client_connection(std::move(context), reason, executor);
}

}  // namespace

// The session's own frame holds the context and little else: the hand-off
// was consumed before the session started.
runtime::Awaitable<SessionCloseReason> serve_client_session(ConnectionHandoff handoff) {
  auto built = build_session_context(std::move(handoff));
  if (!built) return runtime::ready<SessionCloseReason>(built.error());
  return run_client_session(std::move(*built), &end_built_session);
}

runtime::ParkableTask serve_client_session_task(ConnectionHandoff handoff) {
  auto built = build_session_context(std::move(handoff));
  if (!built) return runtime::ParkableTask{nothing_to_run()};
  return run_client_session_task(std::move(*built), &end_built_session);
}

}  // namespace brellix::session

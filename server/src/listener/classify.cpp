#include "listener/classify.h"

#include <boost/asio/this_coro.hpp>
#include <sys/socket.h>

#include <chrono>

#include "listener/connection_tail.h"
#include "listener/gated_stream.h"
#include "listener/operation_source.h"
#include "listener/sockets.h"
#include "observability/event_line.h"
#include "open_nap_tls/tls_stream.h"
#include "protocol/frame.h"
#include "runtime/timer.h"
#include "session/capabilities.h"
#include "session/client_stream.h"

namespace brellix::listener {

namespace {

namespace asio = boost::asio;
using session::LoginFrameError;
using session::SessionCloseReason;

constexpr std::uint16_t kLinkSwitchType = 920;
constexpr std::uint16_t kLinkLoginType = 8000;
constexpr std::uint16_t kGuildOpenType = 9000;
constexpr std::uint16_t kCapabilityOfferType = 9200;
constexpr std::uint16_t kStartTlsType = 9210;
constexpr std::uint16_t kStartTlsAcceptedType = 9211;
constexpr std::uint16_t kStartTlsRefusedType = 9212;
constexpr std::uint16_t kGuildTimeoutReason = 2;
constexpr std::chrono::seconds kGuildHandshakeLimit{30};

SessionCloseReason rejected(LoginFrameError error) { return SessionCloseReason::rejected(error); }

std::int64_t unix_now(const ConnectionContext& context) {
  if (context.unix_now) return context.unix_now();
  return open_nap_tls::unix_now_seconds(std::chrono::system_clock::now());
}

// The TLS configuration when the switch is on and a certificate is valid now.
std::shared_ptr<open_nap_tls::TlsServerConfig> current_tls_acceptor(const ConnectionContext& context) {
  if (context.tls_enabled && !context.tls_enabled->load(std::memory_order_acquire)) return nullptr;
  return open_nap_tls::tls_acceptor_at(context.tls.get(), unix_now(context));
}

// The session shares the services of the connection's accept loop.
session::ConnectionHandoff make_handoff(std::unique_ptr<session::ClientStream> stream,
                                        const AcceptedConnection& connection, runtime::WatchReceiver<bool> stop) {
  session::ConnectionHandoff handoff(std::move(stream), std::move(stop), connection.shared->session_services);
  handoff.peer = connection.peer;
  handoff.local = connection.context().local;
  // The session holds the place until its login is accepted (then it drops
  // this and with it the slot) or until it ends.
  if (connection.prelogin_slot) handoff.logged_in = [slot = connection.prelogin_slot] { slot->release(); };
  return handoff;
}

// The peer's address: as the accept loop got it, else asked of the socket
// (nothing when the peer has already gone).
std::optional<session_command::PeerAddress> peer_of(const Socket& socket, const AcceptedConnection& connection) {
  if (connection.peer) return connection.peer;
  return remote_peer_address(socket);
}

// Sets the client session of `handoff` in `start`, not started: as a task of
// its own that takes the connection's tail, when there is a tail and the
// runner runs its sessions so; else as the runner's session.
void start_session(ClientSessionStart& start, AcceptedConnection& connection, session::ConnectionHandoff handoff) {
  ClientSessionRunner& runner = *connection.context().runner;
  if (connection.connection_tail) {
    handoff.tail = connection.connection_tail;
    if (auto task = runner.run_as_task(handoff)) {
      connection.connection_tail.reset();
      start.task.emplace(std::move(*task));
      return;
    }
    handoff.tail.reset();
  }
  start.session = runner.run(std::move(handoff));
}

// Encodes and writes one negotiation answer, counting its bytes as sent.
// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<std::expected<void, SessionCloseReason>> write_reply_frame(Socket& socket,
                                                                              // kept alive by: the caller's connection, which holds its shared context, and awaits this call
                                                                              const ConnectionContext& context,
                                                                              std::uint16_t type,
                                                                              std::string_view payload,
                                                                              runtime::SteadyTime deadline,
                                                                              // kept alive by: the caller, which owns the channel end and awaits this call
                                                                              runtime::WatchReceiver<bool>& stop) {
  std::expected<void, SessionCloseReason> result;
  auto frame = protocol::encode_frame(protocol::Message{type, protocol::SharedBytes::copy_of(payload)},
                                      context.values.max_payload);
  if (!frame) {
    result = std::unexpected(session::close::Framing);
  } else {
    result = co_await write_all(socket, frame->span(), *context.clock, deadline, stop);
    if (result) add_saturating(context.sent_bytes, frame->size());
  }
  co_return result;
}

enum class HandshakeEnd : std::uint8_t { Done, Failed, Stopped, TimedOut };

struct HandshakeOutcome {
  HandshakeEnd end = HandshakeEnd::Done;
  boost::system::error_code error;
};

// kept alive by: the connection task, which owns the socket and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
runtime::Awaitable<HandshakeOutcome> await_handshake(open_nap_tls::ServerTlsStream& stream, runtime::Clock& clock,
                                                     runtime::SteadyTime deadline,
                                                     // kept alive by: the caller, which owns the channel end and awaits this call
                                                     runtime::WatchReceiver<bool>& stop) {
  OperationSource<boost::system::error_code> handshake(
      [&stream](OperationSource<boost::system::error_code>::Done done) { stream.start_handshake(std::move(done)); });
  runtime::WatchReceiver<bool>* watched = &stop;
  auto stopped = runtime::branch(
      stop.changed_source(), [watched](std::expected<void, runtime::WatchError> change) -> std::optional<HandshakeOutcome> {
        if (!change || watched->borrow()) return HandshakeOutcome{HandshakeEnd::Stopped, {}};
        return std::nullopt;
      });
  auto timed_out = runtime::branch(runtime::deadline(clock, deadline), [](std::monostate) -> std::optional<HandshakeOutcome> {
    return HandshakeOutcome{HandshakeEnd::TimedOut, {}};
  });
  auto finished = runtime::branch(std::move(handshake),
                                  [](boost::system::error_code error) -> std::optional<HandshakeOutcome> {
                                    if (error) return HandshakeOutcome{HandshakeEnd::Failed, error};
                                    return HandshakeOutcome{HandshakeEnd::Done, {}};
                                  });
  auto wait = runtime::select(std::move(stopped), std::move(timed_out), std::move(finished));
  HandshakeOutcome outcome = co_await std::move(wait);
  co_return outcome;
}

// The plain client session of `socket`, not started yet.
ClientSessionStart start_plain_session(Socket socket, AcceptedConnection& connection,
                                       runtime::WatchReceiver<bool> stop,
                                       std::optional<session::NegotiatedCapabilities> capabilities,
                                       std::optional<runtime::SteadyTime> deadline,
                                       std::optional<std::vector<std::uint8_t>> already_read) {
  auto gated = connection.connection_tail
                   ? ListenerConnectionTail::gate_plain_stream(connection.connection_tail, std::move(socket))
                   : gate_plain_stream(std::move(socket));
  auto handoff = make_handoff(std::move(gated.stream), connection, std::move(stop));
  handoff.capabilities = std::move(capabilities);
  handoff.login_deadline = deadline;
  handoff.already_read = std::move(already_read);
  ClientSessionStart start;
  start_session(start, connection, std::move(handoff));
  start.hold = std::move(gated.hold);
  start.close_gate = connection.context().close_gate;
  start.runner = connection.context().runner;
  return start;
}

// The capability negotiation a 9200 (capability offer) as the first frame
// starts, with STARTTLS.
// Answers the client session to run, or the close reason.
// kept alive by: classification's frame, which owns the connection and awaits this call
runtime::Awaitable<Classified> negotiate_at_start(Socket socket, AcceptedConnection& connection,
                                                  runtime::WatchReceiver<bool> stop,
                                                  protocol::Message offer) {
  const ConnectionContext& context = connection.context();
  std::optional<SessionCloseReason> reason;
  std::optional<ClientSessionStart> start;
  runtime::Clock& clock = *context.clock;
  auto peer = peer_of(socket, connection);
  const runtime::SteadyTime deadline = clock.now() + current_login_timeout(context);
  std::optional<session::CapabilityReply> reply;
  if (!peer) {
    reason = session::close::Io;
  } else {
    bool tls_available = current_tls_acceptor(context) != nullptr;
    reply = session::negotiate_capabilities(offer.payload.view(), tls_available, false);
    if (!reply) reason = rejected(LoginFrameError::malformed_login());
  }
  if (!reason) {
    auto written = co_await write_reply_frame(socket, context, reply->message_type, reply->payload, deadline, stop);
    if (!written) reason = written.error();
  }
  session::NegotiatedCapabilities capabilities;
  bool starttls = false;
  if (reply) {
    capabilities = reply->capabilities;
    starttls = capabilities.starttls;
    capabilities.starttls = false;  // STARTTLS ends here
  }
  if (!reason && !starttls) {
    start = start_plain_session(std::move(socket), connection, std::move(stop), capabilities,
                                deadline, std::nullopt);
  }
  std::optional<FirstFrame> request;
  if (!reason && !start && starttls) {
    auto next = co_await read_first_frame(socket, context.max_payload, context.max_buffered, clock, deadline, stop);
    if (!next) {
      reason = next.error();
    } else {
      add_saturating(context.received_bytes, next->raw.size());
      request = std::move(*next);
    }
  }
  if (!reason && request && request->message.message_type != kStartTlsType) {
    start = start_plain_session(std::move(socket), connection, std::move(stop), capabilities,
                                deadline, std::move(request->raw));
  }
  std::shared_ptr<open_nap_tls::TlsServerConfig> configuration;
  if (!reason && !start && request) {
    if (!request->message.payload.empty() || !probe_no_buffered_plaintext(socket)) {
      reason = session::close::Framing;
    } else {
      configuration = current_tls_acceptor(context);
      if (!configuration) {
        auto refused = co_await write_reply_frame(socket, context, kStartTlsRefusedType, "1", deadline, stop);
        if (!refused) {
          reason = refused.error();
        } else {
          start = start_plain_session(std::move(socket), connection, std::move(stop), capabilities,
                                      deadline, std::nullopt);
        }
      }
    }
  }
  if (!reason && !start && configuration) {
    auto accepted = co_await write_reply_frame(socket, context, kStartTlsAcceptedType, "", deadline, stop);
    if (!accepted) reason = accepted.error();
  }
  if (!reason && !start && configuration) {
    auto executor = socket.get_executor();
    auto tls = open_nap_tls::make_server_tls_stream(executor, socket.release(), configuration, context.close_gate);
    HandshakeOutcome handshake = co_await await_handshake(*tls, clock, deadline, stop);
    if (handshake.end == HandshakeEnd::Stopped) {
      reason = session::close::Shutdown;
    } else if (handshake.end == HandshakeEnd::TimedOut) {
      reason = session::close::LoginTimeout;
    } else if (handshake.end == HandshakeEnd::Failed) {
      observability::write_event_line("BRELLIX_OPEN_NAP_TLS_HANDSHAKE_FAILED ip={} error={}", peer->ip_text(),
                                      open_nap_tls::describe_tls_error(handshake.error));
      reason = session::close::Framing;
    }
    if (reason) {
      tls->close();
    } else {
      start.emplace();
      start->hold = tls->linger_hold();
      auto handoff = make_handoff(std::move(tls), connection, std::move(stop));
      handoff.capabilities = capabilities;
      handoff.login_deadline = deadline;
      start_session(*start, connection, std::move(handoff));
      start->close_gate = context.close_gate;
      start->runner = context.runner;
    }
  }
  if (start) co_return Classified(std::move(*start));
  co_return Classified(reason.value_or(session::close::Io));
}

// kept alive by: classification's frame, which owns the connection and awaits this call
runtime::Awaitable<SessionCloseReason> guild_handshake(Socket socket, AcceptedConnection& connection,
                                                       protocol::Message first) {
  GuildService& guild = *connection.context().guild_service;
  std::string peer_name = guild.opening_server_name(first);
  runtime::Clock& clock = *connection.context().clock;
  auto handshake = guild.accept_guild_handshake(socket, std::move(first));
  auto limited = runtime::with_deadline(clock, clock.now() + kGuildHandshakeLimit, std::move(handshake));
  auto outcome = co_await std::move(limited);
  if (!outcome) {
    co_await guild.send_guild_refusal(socket, kGuildTimeoutReason);
    observability::write_event_line("BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=2 detail=timeout");
    guild.record_guild_link_event(observability::GuildLinkEventKind::Failed, peer_name, "timeout");
  } else if (!*outcome) {
    const GuildService::Refusal& refusal = outcome->error();
    if (refusal.peer_code) co_await guild.send_guild_refusal(socket, *refusal.peer_code);
    observability::write_event_line("BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason={} by={} detail={}",
                                    refusal.reason, refusal.side, refusal.detail);
    guild.record_guild_link_event(refusal.side == "network" ? observability::GuildLinkEventKind::Failed
                                                              : observability::GuildLinkEventKind::Refused,
                                  peer_name, refusal.detail);
  } else {
    if (connection.prelogin_slot) connection.prelogin_slot->release();
    co_await guild.run_guild_peer_session(std::move(socket), std::move(**outcome));
  }
  co_return session::close::PeerClosed;
}

}  // namespace

bool probe_no_buffered_plaintext(Socket& socket) {
  char byte = 0;
  ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::chrono::milliseconds current_login_timeout(const ConnectionContext& context) {
  if (!context.login_timeout_millis) return std::chrono::milliseconds(30'000);
  std::uint64_t millis = context.login_timeout_millis->load(std::memory_order_acquire);
  constexpr std::uint64_t kLongest = 365ull * 24 * 3600 * 1000;  // a deadline must stay representable
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kLongest)));
}

namespace {

// A first frame of another server: a link's or a guild peering's.
bool opens_a_server_connection(std::uint16_t type, const ConnectionContext& context) {
  return type == kLinkSwitchType || type == kLinkLoginType || (type == kGuildOpenType && context.guild_service);
}

bool opens_other_than_a_client(std::uint16_t type, const ConnectionContext& context) {
  return opens_a_server_connection(type, context) || type == kCapabilityOfferType;
}

// A first frame that opens a server link, a guild peering or a capability
// negotiation: the rarer connections, in a frame of their own.
runtime::Awaitable<Classified> classify_other(Socket socket, AcceptedConnection connection,
                                              runtime::WatchReceiver<bool> stop, FirstFrame first) {
  const std::uint16_t type = first.message.message_type;
  if (type == kGuildOpenType) {
    auto handshake = guild_handshake(std::move(socket), connection, std::move(first.message));
    co_return Classified(co_await std::move(handshake));
  }
  if (type == kCapabilityOfferType) {
    auto negotiation = negotiate_at_start(std::move(socket), connection, std::move(stop), std::move(first.message));
    co_return co_await std::move(negotiation);
  }
  const ConnectionContext& context = connection.context();
  // A server link, switched to or logged in at once.
  std::optional<SessionCloseReason> reason;
  runtime::Clock& clock = *context.clock;
  std::optional<links::LinkLogin> login;
  std::optional<LinkAcceptor::Framing> framing;
  if (type == kLinkSwitchType) {
    if (first.message.payload.view() != "00") {
      reason = rejected(LoginFrameError::malformed_login());
    } else if (!context.link_acceptor) {
      reason = rejected(LoginFrameError::wrong_message_type(kLinkLoginType));
    } else {
      const runtime::SteadyTime link_deadline = clock.now() + current_login_timeout(context);
      auto next = co_await read_link_frame(socket, context.max_payload, clock, link_deadline);
      if (!next) {
        reason = next.error().timed_out ? session::close::LoginTimeout : next.error().reason;
      } else {
        add_saturating(context.received_bytes, next->payload.size() + protocol::kFrameHeaderSize);
        login = links::parse_link_login(*next, links::LinkTextMode::Cp932);
        if (!login) reason = rejected(LoginFrameError::malformed_login());
        framing = LinkAcceptor::Framing::BigEndian;
      }
    }
  } else if (type == kLinkLoginType) {
    login = links::parse_link_login(first.message, links::LinkTextMode::Cp932);
    if (!login) {
      reason = rejected(LoginFrameError::malformed_login());
    } else if (!context.link_acceptor) {
      reason = rejected(LoginFrameError::wrong_message_type(kLinkLoginType));
    }
    framing = LinkAcceptor::Framing::LittleEndian;
  }

  if (!reason && login) {
    // A server link is evicted for a newer connection no more once it has
    // proved who it is; a claim that never answers its challenge is not.
    std::function<void()> proven = [slot = connection.prelogin_slot] {
      if (slot) slot->keep();
    };
    auto accept = context.link_acceptor->accept_inbound_link(std::move(socket), std::move(*login), *framing,
                                                              std::move(proven));
    co_await std::move(accept);
    reason = session::close::PeerClosed;
  }
  co_return Classified(*reason);
}

}  // namespace

// A client's login, the usual first frame, is handed off from this frame;
// the other kinds go on in one of their own.
runtime::Awaitable<Classified> classify_and_hand_off(Socket socket, AcceptedConnection connection,
                                                     runtime::WatchReceiver<bool> stop) {
  const ConnectionContext& context = connection.context();
  runtime::Clock& clock = *context.clock;
  const runtime::SteadyTime deadline = clock.now() + current_login_timeout(context);
  auto first = co_await read_first_frame(socket, context.max_payload, context.max_buffered, clock, deadline, stop);
  if (!first) co_return Classified(first.error());
  add_saturating(context.received_bytes, first->raw.size());
  const std::uint16_t type = first->message.message_type;
  add_saturating(opens_a_server_connection(type, context) ? context.server_connections : context.client_connections, 1);
  if (opens_other_than_a_client(type, context)) {
    auto other = classify_other(std::move(socket), std::move(connection), std::move(stop), std::move(*first));
    co_return co_await std::move(other);
  }
  if (!peer_of(socket, connection)) co_return Classified(session::close::Io);
  co_return Classified(start_plain_session(std::move(socket), connection, std::move(stop), std::nullopt, std::nullopt,
                                           std::move(first->raw)));
}

namespace {

class EngineSessionRunner final : public ClientSessionRunner {
 public:
  // Hands back the session's own task rather than awaiting it from a frame
  // of its own, which would stay allocated for the whole session.
  runtime::Awaitable<SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    return session::serve_client_session(std::move(handoff));
  }
  std::optional<runtime::ParkableTask> run_as_task(session::ConnectionHandoff& handoff) override {
    return session::serve_client_session_task(std::move(handoff));
  }
};

}  // namespace

// The runner holds no state: one serves every connection, rather than one
// made per connection and kept for its whole session.
std::shared_ptr<ClientSessionRunner> make_engine_session_runner() {
  static const std::shared_ptr<ClientSessionRunner> runner = std::make_shared<EngineSessionRunner>();
  return runner;
}

SharedConnectionContext::SharedConnectionContext(ConnectionContext listener_context)
    : context(std::move(listener_context)),
      session_services(session::SharedServices::make(session::SessionServices{
          context.clock, context.values, context.received_bytes, context.sent_bytes, context.share_runtime,
          context.login_settings, context.consent_status, context.dispatch, context.operation_log, {}})) {
  if (!context.runner) context.runner = make_engine_session_runner();
}

}  // namespace brellix::listener

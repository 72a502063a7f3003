// What the accepted connections of a listener carry: the listener's context
// (the handles that classification reads and hands on to the client session,
// the link and guild hand-offs, absent until those services run, and the
// handle through which classified client connections reach the session
// runner), which one accept loop's connections share in one block, and each
// connection's own parts beside it. The shared block never changes once made;
// its handles are safe on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "listener/frame_reader.h"
#include "links/codec/link_login.h"
#include "listener/prelogin_cap.h"
#include "observability/operation_log.h"
#include "observability/recorders.h"
#include "open_nap_tls/close_gate.h"
#include "open_nap_tls/tls_acceptor.h"
#include "runtime/clock.h"
#include "session/runner.h"
#include "session/session_values.h"
#include "session_command/peer_address.h"
#include "support/shared_handle.h"

namespace brellix::listener {

class ListenerConnectionTail;

// Inbound server links (the link synchronisation subsystem).
class LinkAcceptor {
 public:
  enum class Framing : std::uint8_t { BigEndian, LittleEndian };
  virtual ~LinkAcceptor() = default;
  // Runs the inbound link to its end. `proven` is called once the peer has
  // proved who it is (its password or its address checked): until then the
  // connection may be evicted like any other that has not logged in.
  virtual runtime::Awaitable<void> accept_inbound_link(Socket socket, links::LinkLogin login, Framing framing,
                                                       std::function<void()> proven) = 0;
};

// Inbound guild peering (the guild subsystem).
class GuildService {
 public:
  struct Refusal {
    std::uint16_t reason = 0;
    std::string side;    // who refused: "local", "remote" or "network"
    std::string detail;  // the reason word, e.g. "proof-mismatch"
    std::optional<std::uint16_t> peer_code;  // sent to the peer when present
  };
  // What a successful handshake hands on to the peer session.
  struct Accepted {
    virtual ~Accepted() = default;
  };
  virtual ~GuildService() = default;
  // The server name of the opening message; empty when it does not decode.
  virtual std::string opening_server_name(const protocol::Message& first) = 0;
  virtual runtime::Awaitable<std::expected<std::unique_ptr<Accepted>, Refusal>> accept_guild_handshake(
      // kept alive by: the connection task, which owns the socket and awaits this call
      Socket& socket, protocol::Message first) = 0;
  // Writes a 9006 (guild refusal) and shuts the sending side down; failures ignored.
  // kept alive by: the connection task, which owns the socket and awaits this call
  virtual runtime::Awaitable<void> send_guild_refusal(Socket& socket, std::uint16_t reason) = 0;
  virtual runtime::Awaitable<void> run_guild_peer_session(Socket socket, std::unique_ptr<Accepted> accepted) = 0;
  // One inbound guild operation event for the peer.
  virtual void record_guild_link_event(observability::GuildLinkEventKind kind, std::string_view peer_server,
                                       std::string_view detail) = 0;
};

// Where classified client connections go: the session engine's runner in
// the server, a recording fake in tests.
class ClientSessionRunner {
 public:
  virtual ~ClientSessionRunner() = default;
  virtual runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) = 0;
  // For a runner whose sessions keep the hand-off's connection tail until
  // they end: the session as a task of its own, which the listener spawns
  // instead of awaiting `run`'s session from the connection's task. Absent
  // (the default): the hand-off is left as it is, for `run`.
  virtual std::optional<runtime::ParkableTask> run_as_task(session::ConnectionHandoff& handoff) {
    (void)handoff;
    return std::nullopt;
  }
};

// The session engine (session::serve_client_session).
std::shared_ptr<ClientSessionRunner> make_engine_session_runner();

struct ConnectionContext {
  runtime::Clock* clock = nullptr;
  session::SessionValues values;
  // The login timeout in milliseconds, refreshed by every settings publication.
  std::shared_ptr<std::atomic<std::uint64_t>> login_timeout_millis;
  // Limits of the first-frame reader.
  std::size_t max_payload = 65'535;
  std::size_t max_buffered = 65'539;
  std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes;
  // Every connection that opens with a frame counts once in one of these:
  // a server's (a link or a guild peering) or a client's. Absent: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> client_connections;
  std::shared_ptr<std::atomic<std::uint64_t>> server_connections;
  // Absent when the run's share store did not open.
  std::optional<support::SharedHandle<features::SessionShareRuntime>> share_runtime;
  session::LoginSettingsSource login_settings;
  session::ConsentStatusReader consent_status;
  std::shared_ptr<LinkAcceptor> link_acceptor;
  std::shared_ptr<GuildService> guild_service;
  std::shared_ptr<open_nap_tls::TlsAcceptorSource> tls;
  // The OpenNap TLS switch; absent counts as on.
  std::shared_ptr<std::atomic<bool>> tls_enabled;
  std::shared_ptr<ClientSessionRunner> runner;
  // Where the sessions' commands go; absent: every command is refused.
  std::shared_ptr<session_command::CommandDispatch> dispatch;
  // The server's operation log, handed to every session; absent when the
  // server keeps none.
  observability::OperationRecorder operation_log;
  // Caps connections kept open after their task (the permit pool's gate).
  std::shared_ptr<open_nap_tls::DetachedCloseGate> close_gate;
  // The wall clock for certificate validity; absent: the system clock.
  std::function<std::int64_t()> unix_now;
  // Set by the accept loop when its listening socket is bound to one
  // address: the local address of every connection it accepts, which the
  // system is then not asked for per connection; absent: asked of the socket.
  std::optional<session_command::PeerAddress> local;
};

// The context of one accept loop's connections, made once for all of them:
// the listener's context, with the engine's session runner when it names
// none, and the services its client sessions hold, which every session of
// the loop then shares (a count each) rather than copies of each handle.
struct SharedConnectionContext {
  explicit SharedConnectionContext(ConnectionContext listener_context);
  ConnectionContext context;
  session::SharedServices session_services;
};

// One accepted connection: the shared context and the parts that are its
// own, which the accept loop sets.
struct AcceptedConnection {
  const ConnectionContext& context() const { return shared->context; }

  // Never null.
  std::shared_ptr<const SharedConnectionContext> shared;
  // The connection's place under the cap on connections not yet logged in.
  // Given back when a client logs in or a guild peer's handshake succeeds;
  // else when the connection ends.
  std::shared_ptr<PreloginSlot> prelogin_slot;
  // What the connection keeps until its end (its permit, its place in the
  // open-connection count). Handed to the client session when the runner
  // keeps it (taken from here then); else the connection's task keeps it
  // until classification and the session have returned.
  std::shared_ptr<ListenerConnectionTail> connection_tail;
  // The peer's address as accept gave it, so that nothing asks the system
  // for it again; absent (a test's connection, or a system that gave none):
  // asked of the socket.
  std::optional<session_command::PeerAddress> peer;
};

// The login timeout the cell holds now (30 s when there is no cell).
std::chrono::milliseconds current_login_timeout(const ConnectionContext& context);

}  // namespace brellix::listener

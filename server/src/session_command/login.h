// What a client session submits for a login and what the login
// authentication answers: the `ClientIdentity` built at login, the
// `LoginRequest` carried by a registered-login command, and the `LoginReply` sent
// once on the session's authentication reply channel. Also the session's
// registration as the engine uses it: the session registry's entry that the
// session end sequence reads, withdraws and cleans up.
// Records are moved between tasks, never shared; the registration is used by
// its session task only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/login.h"
#include "protocol/shared_bytes.h"
#include "registry/session_cleanup.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "session_command/fingerprint_cell.h"
#include "session_command/peer_address.h"
#include "protocol/text_payload.h"

namespace brellix::settings {
struct OpenNapSettings;
}

namespace brellix::session_command {

// Why the check of a registered login refused the user.
enum class RegisteredLoginRejection : std::uint8_t {
  InvalidLogin = 0,
  AccountNotFound = 1,
  AccountDisabled = 2,
  WrongPassword = 3,
  DuplicateUsername = 4,
  Infrastructure = 5,
  Encoding = 6,
};

// "InvalidLogin", ... "Encoding".
std::string_view rejection_name(RegisteredLoginRejection rejection);

// Who logs in: built once per login attempt by the session engine.
struct ClientIdentity {
  registry::SessionId session_id;
  runtime::SystemTime connected_at;
  PeerAddress peer;
  PeerAddress local;  // the peer address until the engine knows the local one
  std::string client_label;
  std::optional<std::string> extra_text;
  std::string identity_text;
};


// What another task recorded on the session's terminal entry: read once at
// session end.
struct TerminalCloseMark {
  enum class Kind : std::uint8_t { StatsPushFull, GhostKill };
  Kind kind = Kind::StatsPushFull;
  // GhostKill: the new connection's peer port and local port, when known.
  std::optional<std::uint16_t> new_peer_port;
  std::optional<std::uint16_t> new_local_port;
};

// The session's entry in the session registry, as the engine uses it: the
// committed terminal with its cleanup guard. Errors are the registry's own
// texts ("session registry lock is poisoned", ...). Destroying the
// registration is its release: when its cleanup did not complete (a login
// dropped before the hand-over, a session task cancelled mid-wait), the
// guard runs the full cleanup (channel memberships, removal, totals,
// departure notices) or hands it to the registry's retry worker.
class SessionRegistration {
 public:
  // Cleaned up by way of `route` (see registry::SessionCleanupRoute).
  SessionRegistration(registry::SharedCleanupRoute route, registry::SessionKey key);
  // Empty: no registry, nothing owed.
  SessionRegistration() = default;
  bool holds_registry() const { return guard_.holds_registry(); }
  // The key of the terminal it registered.
  const registry::SessionKey& key() const { return guard_.key(); }
  SessionRegistration(const SessionRegistration&) = delete;
  SessionRegistration& operator=(const SessionRegistration&) = delete;
  // The release owed moves with it (the session keeps its registration in
  // its own block once the login hands it over).
  SessionRegistration(SessionRegistration&&) noexcept = default;
  SessionRegistration& operator=(SessionRegistration&&) = delete;

  std::optional<TerminalCloseMark> read_terminal_close_mark();
  void clear_terminal_close_mark();
  // The client answered the liveness probe.
  void mark_ping_answered();
  // Marks the terminal logically disconnected; it stays listed until cleanup.
  std::expected<void, std::string> withdraw_terminal_guarded();
  // Memberships, departure notices, transfer totals, removal.
  std::expected<void, std::string> clean_up_session();

 private:
  // The registry and the key are the guard's: a live session keeps this
  // object for as long as it lasts, and one copy of each is enough.
  registry::SessionCleanupGuard guard_;
};

// A logged-in session's share session, opened by the login or at the
// session's first share; the share store's record behind it. Dropping the last reference without a release leaves cleanup to
// the share side.
class ShareSession {
 public:
  virtual ~ShareSession() = default;
};

// The welcome frames of an accepted login, finished in the user's encoding.
struct WelcomeFrames {
  std::optional<protocol::SharedBytes> first;
  std::optional<protocol::SharedBytes> second;
  std::optional<protocol::SharedBytes> third;
  registry::EncodedFrames list;
  std::optional<protocol::SharedBytes> last;
  // Suppresses second, third, list and the login notice.
  bool skip = false;
};

struct LoginAccepted {
  std::unique_ptr<SessionRegistration> registration;
  std::optional<registry::SessionKey> session_key;
  std::string user_name;
  std::optional<std::uint64_t> channel_list;
  std::shared_ptr<ShareSession> share_session;
  // Without a share session: the session opens one at its first share.
  bool share_due = false;
  registry::OpenFlag open_flag;
  WelcomeFrames welcome;
};

struct LoginRejected {
  RegisteredLoginRejection rejection = RegisteredLoginRejection::InvalidLogin;
};

struct LoginRejectedWithNotice {
  protocol::SharedBytes frame;
  RegisteredLoginRejection rejection = RegisteredLoginRejection::InvalidLogin;
};

using LoginReply = std::variant<LoginAccepted, LoginRejected, LoginRejectedWithNotice>;
using LoginReplySender = runtime::OneshotSender<LoginReply>;

// The body of a registered-login command.
struct LoginRequest {
  LoginRequest(registry::TerminalEgress terminal_egress, registry::CloseSignal terminal_close_signal,
               LoginReplySender reply_sender)
      : egress(std::move(terminal_egress)),
        close_signal(std::move(terminal_close_signal)),
        reply(std::move(reply_sender)) {}

  // The capabilities accepted on this connection, when it negotiated any,
  // and the fingerprint cell when 9205 (fingerprint declaration) was among
  // them.
  std::optional<std::vector<std::uint16_t>> negotiated_capabilities;
  std::shared_ptr<FingerprintCell> fingerprint;
  std::shared_ptr<const settings::OpenNapSettings> settings;
  ClientIdentity identity;
  runtime::SteadyTime deadline;
  protocol::LoginRequest login;
  registry::TerminalEgress egress;
  registry::CloseSignal close_signal;
  LoginReplySender reply;
  // 16 random bytes drawn when the connection's session was set up.
  std::array<std::uint8_t, 16> nonce{};
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool compression = false;
  bool hash_proof = false;
  // The connection was granted capability 9320: copies of the user's own
  // private messages reach this terminal as 9320 frames.
  bool capability_9320 = false;
};

}  // namespace brellix::session_command

// The ghost command: without a target it lists the requester's possible
// ghosts (users here and on linked servers connected from the same IPv4
// address); with a target name and password it hands the target's session
// to the ghost-kill handler, after checking the address, the password and
// that both sides are still there. Every failure ends silently (an empty
// answer); refusals answer "permission denied".
// Runs on the executor's task; the registered-account password check runs
// on the blocking pool under a password permit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "observability/admin_action.h"
#include "registry/login_auth.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

struct LocalGhostTarget {
  SessionSnapshot terminal;
  SessionKey key;
};
using GhostTarget = std::variant<LocalGhostTarget, RemoteUserRecord>;

// What the ghost command needs of the command effects and handlers; the
// implementation carries the request's reply context and sender.
class GhostServices {
 public:
  virtual ~GhostServices() = default;
  // One list row for a user and its server (nothing when it cannot be encoded).
  virtual std::optional<protocol::SharedBytes> ghost_list_row(std::string_view user, std::string_view server) = 0;
  virtual bool has_reply_context() const = 0;
  // The server text frames for text already in the requester's encoding.
  virtual std::vector<protocol::SharedBytes> server_text_frames(const protocol::SharedBytes& text, bool quiet) = 0;
  // Removes the target's session with what goes with a ghost kill.
  virtual runtime::Awaitable<void> kill_ghost_target(GhostTarget target, observability::AdminActionRecord action) = 0;
};

// The name a reclaim targets and the password given for it, as sent. The
// password is held as a secret (zeroed when the last holder lets it go) and
// is never written to a line.
struct GhostClaim {
  std::string target_name;
  SharedSecret password;
};

struct GhostRequest {
  std::shared_ptr<SessionRegistry> registry;
  std::shared_ptr<RemoteUserTable> remote_users;
  std::shared_ptr<LoginAuth> auth;
  std::shared_ptr<GhostServices> services;
  std::string server_name;
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  std::uint64_t max_payload = 0;
  SessionSnapshot requester;
  SessionKey requester_key;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // Absent: list ghosts. Present: reclaim.
  std::optional<GhostClaim> target;
};

runtime::Awaitable<std::vector<protocol::SharedBytes>> reclaim_ghost_session(GhostRequest request);

}  // namespace brellix::registry

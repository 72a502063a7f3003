// The ghost command: without a target it lists the requester's possible
// ghosts (users here and on linked servers connected from the same IPv4
// address); with a target name and password it hands the target's session
// to the ghost kill, after checking the address, the password and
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

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/login/ghost_kill.h"
#include "registry/login_auth.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The name a reclaim targets and the password given for it, as sent. The
// password is held as a secret (zeroed when the last holder lets it go) and
// is never written to a line.
struct GhostClaim {
  std::string target_name;
  registry::SharedSecret password;
};

struct GhostRequest {
  std::shared_ptr<registry::SessionRegistry> registry;
  std::shared_ptr<registry::RemoteUserTable> remote_users;
  std::shared_ptr<registry::LoginAuth> auth;
  // The list rows and server texts follow the command's reply source (none:
  // no reply context); the ghost kill runs over the runtime and `links`,
  // which must outlive the command.
  CommandRuntime runtime;
  std::optional<ServerTextSource> reply_source;
  GhostLinks links;
  std::string server_name;
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  std::uint64_t max_payload = 0;
  registry::SessionSnapshot requester;
  registry::SessionKey requester_key;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // Absent: list ghosts. Present: reclaim.
  std::optional<GhostClaim> target;
};

runtime::Awaitable<registry::EncodedFrames> reclaim_ghost_session(GhostRequest request);

}  // namespace brellix::features

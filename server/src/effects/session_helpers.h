// Small helpers of the executor, the operator console and the bootstrap:
// the runtime's server name, a notice pushed to the sender's own terminal,
// whether a recorded session is still the live one, and the terminals kept
// under a name.
// Registry locks are held only inside the registry's own calls; safe from
// any thread. `set_runtime_server_name` runs before the runtime is shared.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "effects/command_runtime.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_egress.h"

namespace brellix::effects {

// 2 when the name became the runtime's server name (with its flag), 0 when
// its identity frame cannot be built (a NUL, CR or LF, or too long).
std::uint8_t set_runtime_server_name(CommandRuntime& runtime, std::string_view name, std::uint8_t flag);

// Pushes the frames to the session's own terminal as one item; a refused
// push writes "BRELLIX_LOGIN_STATE_NOTICE_DEGRADED own-notice". Nothing
// for an empty list or a session that is gone.
void push_own_notice(const CommandRuntime& runtime, const registry::SessionKey& key, registry::EncodedFrames frames);

// True while the session is live and is exactly `recorded`.
bool session_still_current(const CommandRuntime& runtime, const registry::SessionKey& key,
                           const registry::SessionKey& recorded);

// The terminals under the name's key; empty when none or unreadable.
std::vector<registry::SessionSnapshot> user_entries_by_name(const CommandRuntime& runtime, std::string_view name);

}  // namespace brellix::effects

// The ban family as a session sends it: list (615), ban (612, 8116), unban
// (614) and change ban (8117). The handler checks the sender (a live session
// of level Moderator or above; a change ban needs two fields first), answers
// the list itself and hands every change, with the default ban duration, to
// the ban command operation. A list request carrying three or more payload
// bytes bans with that text first, then lists.
// One command task; the store's immediate transactions order concurrent
// changes; no lock is held across a wait.
#pragma once

#include <cstdint>

#include "features/command/command_runtime.h"
#include "features/command/privileged_actor.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"
#include "session_command/session_command.h"
#include "protocol/text_payload.h"

namespace brellix::features {

inline constexpr std::uint64_t kFallbackBanTimeoutSecs = 2678400;

// `defaultBanTimeoutSecs` of a freshly loaded settings snapshot; 2678400
// without a database or when the settings cannot be read
// ("BRELLIX_BAN_DEFAULT_TIMEOUT_DEGRADED settings-unreadable").
runtime::Awaitable<std::uint64_t> default_ban_timeout(features::CommandRuntime runtime);

// The ban list in the reply form of the command: ban entries (616) and the
// empty list end (615), or with a service or channel reply source one text
// line per ban and the total. `now_unix`: bans expired before it are left out.
runtime::Awaitable<registry::EncodedFrames> list_bans(features::CommandRuntime runtime,
                                                      std::optional<features::ServerTextSource> source,
                                                      protocol::Encoding encoding, std::uint64_t now_unix);

// The handler. Changes go to the ban command operation, which stores them,
// tells the operators and relays them.
runtime::Awaitable<registry::EncodedFrames> run_ban_list(features::CommandRuntime runtime,
                                                         session_command::SessionCommand command);

}  // namespace brellix::features

// The login state notice: once a session has logged in, the user hears the
// level (Moderator and up) and the cloak it logged in with, and the
// operators who follow LEVEL, LEECH and CLOAK hear of privileged, leech and
// cloaked arrivals; each operator notice also goes to the linked servers.
// Runs in the session's command task; the registry is locked only inside
// the lookups, the relay handle never across a wait.
#pragma once

#include <cstdint>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/select.h"

namespace brellix::features {

// Relay categories of the notices sent here.
inline constexpr std::uint32_t kWallopCategoryLevel = 7;
inline constexpr std::uint32_t kWallopCategoryCloak = 11;
inline constexpr std::uint32_t kWallopCategoryLeech = 22;

// The frames for the user (the level text, then the cloak text), to be
// queued after every notice and relay here has finished. `links`: none while
// no link network runs.
runtime::Awaitable<registry::EncodedFrames> send_login_state_notice(features::CommandRuntime runtime,
                                                                    registry::SessionKey key, LinkedServersPort* links);
// Whether `send_login_state_notice` has anything to send or tell for the
// session: a level of Moderator and up or Leech, or a cloak. A plain user's
// login, and a session that is gone, have nothing.
bool login_state_notice_due(const features::CommandRuntime& runtime, const registry::SessionKey& key);

// Logs "BRELLIX_REMOTE_WALLOP_DEGRADED category=<n>" when the link side fails.
runtime::Awaitable<void> relay_remote_wallop(std::string text, LinkedServersPort* links, std::uint32_t category);

}  // namespace brellix::features

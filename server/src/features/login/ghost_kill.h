// Ghosts: a terminal that still holds a user's name after its client has
// gone. `run_ghost_kill` removes one (a local terminal or a user of a linked
// server) with its notice, the operators' wallop, the offline relay and the
// close. `reclaim_ghost_login` serves a new login for a registered name
// that an older terminal from the same address holds: after the password
// check it sends the older terminal a liveness probe (751 "server") and
// ghost-kills it when no answer comes in time. The two login steps on top
// of it reserve the name again for the new login. The ghost command
// (8120) of a logged-in user lists its clones or reclaims its name through
// the same kill (features/login/ghost_reclaim.h).
// Each runs in the task of the command that awaits it; no lock is held
// across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/handler_services.h"
#include "features/command/privileged_command.h"
#include "observability/admin_action.h"
#include "registry/remote_users.h"
#include "registry/secret_bytes.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The link side as a ghost kill uses it (the wallop and the offline relay,
// 8014); a null port sends nothing.
struct GhostLinks {
  LinkedServersPort* links = nullptr;
  // The live channels: the local members of a killed remote user's channels
  // see it leave (407) and its link's member counts go down. None: nobody
  // is shown.
  std::optional<channels::ChannelContext> channels = std::nullopt;
};

// Relay category of the ghost wallop.
inline constexpr std::uint32_t kWallopCategoryGhost = 6;

using GhostKillTarget = std::variant<registry::SessionSnapshot, registry::RemoteUserRecord>;

struct GhostKillRequest {
  GhostKillTarget target;
  // The {actor} of the notice and the wallop.
  std::string actor;
  observability::AdminActionRecord action;
  // Also ghost-kill the user's other terminals.
  bool all_terminals = false;
  // The connection that takes the name over, noted on the target's entry.
  std::uint16_t new_peer_port = 0;
  std::uint16_t new_local_port = 0;
};

runtime::Awaitable<void> run_ghost_kill(features::CommandRuntime runtime, GhostKillRequest request,
                                        GhostLinks links);

// The new login of a reclaim.
struct ReclaimingLogin {
  std::string name;
  registry::SharedSecret password;
  registry::PeerAddress address;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  // The session id the name is reserved under after a reclaim.
  registry::SessionId session_id;
};

// What the login step works with besides the two terminals.
struct ReclaimContext {
  features::CommandRuntime runtime;
  runtime::Clock* clock = nullptr;
  // When the new login must be finished.
  runtime::SteadyTime deadline{};
  // `serverLivenessProbe.replyTimeoutMs`; outside 1 to 10,000 it counts as 5,000.
  std::uint64_t reply_timeout_ms = 5000;
  GhostLinks links;
  // Changes (or loses its sender) when the new connection closes.
  runtime::WatchReceiver<bool> new_close;
};

// The probe wait: the smaller of the reply timeout (checked as above) and
// half the time left until the deadline (zero once it has passed).
std::chrono::nanoseconds probe_wait(std::uint64_t reply_timeout_ms, runtime::SteadyTime now,
                                    runtime::SteadyTime deadline);

enum class ReclaimResult : std::uint8_t { Reclaimed = 0, Declined = 1, NewClosed = 2 };

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<ReclaimResult> reclaim_ghost_login(ReclaimContext& context, registry::SessionSnapshot old,
                                                      ReclaimingLogin login);

// No reclaim (the holder was no candidate, or the reclaim did not succeed),
// or what reserving the name for the new login gave.
using DuplicateReclaim = std::optional<registry::RegistryResult<registry::SessionKey>>;

// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<DuplicateReclaim> reclaim_duplicate_login(ReclaimContext& context,
                                                             std::optional<registry::SessionSnapshot> holder,
                                                             ReclaimingLogin login);

// True when at least one terminal of the holder's user was reclaimed.
// kept alive by: the reclaiming login task, which owns the context and awaits this step
runtime::Awaitable<bool> reclaim_same_address_terminals(ReclaimContext& context,
                                                        std::optional<registry::SessionSnapshot> holder,
                                                        ReclaimingLogin login);

}  // namespace brellix::features

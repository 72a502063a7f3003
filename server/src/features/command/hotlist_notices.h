// Hotlist notices: when a user becomes visible or invisible to others, every
// local terminal that has the name on its hotlist gets a user-online notice
// (209, with the speed) or a user-offline notice (210) in its own spelling and encoding. Never
// fails; problems are "BRELLIX_HOTLIST_DEGRADED ..." lines. Any task; the
// registry lock only while the watchers are copied.
#pragma once

#include <cstdint>
#include <string_view>

#include "features/command/command_runtime.h"

namespace brellix::features {

struct HotlistChange {
  bool online = false;
  std::uint8_t speed = 0;
  // A cloaked user went offline: low-level watchers were told at the cloak.
  bool departed_while_cloaked = false;
  // A cloak change, not an arrival or departure: operators are not told.
  bool cloak_change = false;
};

void notify_hotlist_watchers(const CommandRuntime& runtime, std::string_view name, const HotlistChange& change);
// The same for code that holds the registry and the user egress but no
// command runtime (the guild's remote users).
void notify_hotlist_watchers(registry::SessionRegistry& registry, registry::UserEgress& egress, std::string_view name,
                             const HotlistChange& change);

}  // namespace brellix::features

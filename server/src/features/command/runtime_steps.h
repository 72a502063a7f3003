// Steps with which the runtime bootstrap completes a command runtime after
// it has been built, and the settings consumer's change of the server name.
// Each step runs before the runtime is shared (the server name cell takes
// its own lock); any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "features/command/command_runtime.h"

namespace brellix::features {

// The guild peering service as commands reach it: the service itself and
// the features' guild port over it. The two travel together; a runtime has
// both or neither.
struct GuildServiceGroup {
  std::shared_ptr<GuildService> service;
  std::shared_ptr<GuildPort> directory;
};

// Replaces the runtime's guild group, releasing the one it held; absent
// leaves the runtime without guild peering.
CommandRuntime with_service_group(CommandRuntime runtime, std::optional<GuildServiceGroup> group);

// The name the server presents itself under, as the identity settings give
// it: applied (answer 2) only when the login identity frames can carry it
// under `max_payload`; a name they cannot carry (empty, holding NUL, CR or
// LF, or too long) answers 0 and leaves the name held before.
std::uint8_t set_runtime_server_name(ServerIdentityCell& cell, std::string_view name, std::uint64_t max_payload);

}  // namespace brellix::features

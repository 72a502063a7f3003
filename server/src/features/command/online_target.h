// The user a privileged command names, as the registry finds it online: a
// local session or a linked server's user, with its level.
// Reads the registry; any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/command_runtime.h"
#include "registry/session_key.h"

namespace brellix::features {

struct OnlineTarget {
  std::optional<registry::SessionKey> local;
  std::string nick;
  std::uint64_t level = 0;
  std::optional<registry::OwningLink> owner;
};

// Nothing for "not online"; `failed` on a registry failure.
std::optional<OnlineTarget> resolve_online_target(const CommandRuntime& runtime, std::string_view name, bool& failed);

}  // namespace brellix::features

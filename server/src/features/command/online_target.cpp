#include "features/command/online_target.h"

#include <variant>

namespace brellix::features {

// Nothing for "not online"; `failed` on a registry failure.
std::optional<OnlineTarget> resolve_online_target(const CommandRuntime& runtime, std::string_view name, bool& failed) {
  failed = true;
  if (!runtime.egress) return std::nullopt;
  auto resolved = runtime.egress->resolve_named_target(name);
  if (!resolved) return std::nullopt;
  failed = false;
  if (auto* local = std::get_if<registry::LocalNamedTarget>(&*resolved)) {
    std::string nick = local->target.snapshot ? local->target.snapshot->identity().nick.str() : std::string(name);
    return OnlineTarget{local->target.key, std::move(nick), local->level, std::nullopt};
  }
  if (auto* remote = std::get_if<registry::RemoteNamedTarget>(&*resolved)) {
    return OnlineTarget{std::nullopt, remote->nick, remote->level, remote->owner};
  }
  return std::nullopt;
}

}  // namespace brellix::features

#include "features/command/runtime_steps.h"

#include <string>
#include <utility>

#include "features/command/server_identity.h"

namespace brellix::features {

CommandRuntime with_service_group(CommandRuntime runtime, std::optional<GuildServiceGroup> group) {
  runtime.guild.reset();
  runtime.guild_service.reset();
  if (group) {
    runtime.guild_service = std::move(group->service);
    runtime.guild = std::move(group->directory);
  }
  return runtime;
}

std::uint8_t set_runtime_server_name(ServerIdentityCell& cell, std::string_view name, std::uint64_t max_payload) {
  // The identity frames carry the name as both name and alias; the frames
  // themselves are built again for each login.
  if (!build_server_identity_frame(name, name, protocol::Encoding::Utf8, max_payload)) return 0;
  cell.set(std::string(name));
  return 2;
}

}  // namespace brellix::features

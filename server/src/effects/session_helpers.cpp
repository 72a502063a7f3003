#include "effects/session_helpers.h"

#include "effects/conversions.h"
#include "observability/event_line.h"
#include "registry/session_registry.h"

namespace brellix::effects {

std::uint8_t set_runtime_server_name(CommandRuntime& runtime, std::string_view name, std::uint8_t flag) {
  if (!build_server_identity_frame(name, name, true, runtime.max_payload)) return 0;
  runtime.server_name = std::string(name);
  runtime.server_name_flag = flag;
  return 2;
}

void push_own_notice(const CommandRuntime& runtime, const registry::SessionKey& key, registry::EncodedFrames frames) {
  if (frames.empty() || !runtime.registry) return;
  auto snapshot = runtime.registry->snapshot_session(key);
  if (!snapshot || !*snapshot) return;
  registry::OutboundItem item = registry::FramesItem{std::move(frames)};
  if (registry::push_outbound((*snapshot)->egress, std::move(item)) != registry::PushOutcome::Queued) {
    observability::write_event_line("BRELLIX_LOGIN_STATE_NOTICE_DEGRADED own-notice");
  }
}

bool session_still_current(const CommandRuntime& runtime, const registry::SessionKey& key,
                           const registry::SessionKey& recorded) {
  if (!runtime.registry) return false;
  auto brief = runtime.registry->summarize_session(key);
  return brief && *brief && (*brief)->key == recorded;
}

std::vector<registry::SessionSnapshot> user_entries_by_name(const CommandRuntime& runtime, std::string_view name) {
  if (!runtime.registry) return {};
  auto terminals = runtime.registry->snapshot_user_terminals(registry::name_key(name));
  if (!terminals) return {};
  return std::move(*terminals);
}

}  // namespace brellix::effects

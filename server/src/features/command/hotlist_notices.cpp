#include "features/command/hotlist_notices.h"

#include "features/command/notice_frames.h"
#include "observability/event_line.h"
#include "protocol/hotlist_notices.h"
#include "protocol/text_payload.h"
#include "registry/terminal_preferences.h"

namespace brellix::features {
namespace {

std::string ascii_key(std::string_view name) {
  std::string key(name);
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace

void notify_hotlist_watchers(const CommandRuntime& runtime, std::string_view name, const HotlistChange& change) {
  if (!runtime.registry || !runtime.egress) return;
  notify_hotlist_watchers(*runtime.registry, *runtime.egress, name, change);
}

void notify_hotlist_watchers(registry::SessionRegistry& registry, registry::UserEgress& egress, std::string_view name,
                             const HotlistChange& change) {
  auto watchers = registry::collect_hotlist_watchers(registry, ascii_key(name));
  if (!watchers) {
    observability::write_event_line("BRELLIX_HOTLIST_DEGRADED watcher-snapshot");
    return;
  }
  for (const auto& watcher : *watchers) {
    const bool operator_level = watcher.level >= registry::kLevelModerator;
    if (change.cloak_change && operator_level) continue;
    if (change.departed_while_cloaked && !change.online && !operator_level) continue;
    auto spelling = protocol::encode_text(watcher.given_name, watcher.encoding);
    if (!spelling) {
      observability::write_event_line("BRELLIX_HOTLIST_DEGRADED recipient-encoding");
      continue;
    }
    protocol::Message message = change.online ? protocol::encode_209_message(spelling->view(), change.speed)
                                              : protocol::encode_210_message(spelling->view());
    auto target = egress.revalidate_terminal(watcher.nick, watcher.key);
    if (!target) continue;
    auto outcome = egress.deliver(egress.recipient_terminal(*target), message);
    if (outcome == registry::DeliveryOutcome::Refused || outcome == registry::DeliveryOutcome::EncodingFailed) {
      observability::write_event_line("BRELLIX_HOTLIST_DEGRADED delivery");
    }
  }
}

}  // namespace brellix::features

#include "features/messaging/private_message_copies.h"

#include "features/command/notice_frames.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/session_registry.h"

namespace brellix::features {

void copy_private_message_to_siblings(const CommandRuntime& runtime, const registry::SessionKey& sender,
                                      const PrivateMessageCopy& copy) {
  const auto partner_key = registry::name_key(copy.partner_for_205);
  if (partner_key == registry::name_key(copy.sender_name)) return;
  if (copy.consent_name && partner_key == registry::name_key(*copy.consent_name)) return;
  if (copy.text == "//WantQueue" || copy.text == "// WantQueue") return;
  if (!runtime.registry) return;
  auto siblings = runtime.registry->snapshot_sibling_terminals(sender);
  if (!siblings) {
    observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=im-copy-terminals");
    return;
  }
  for (const auto& terminal : *siblings) {
    // Each terminal's own capability 9320, as its login recorded it.
    const bool capable = terminal.identity().capability_9320;
    const protocol::Encoding encoding = terminal.identity().encoding;
    auto name = protocol::encode_text(capable ? copy.partner_for_9320 : copy.partner_for_205, encoding);
    auto body = protocol::encode_text(copy.text, encoding);
    if (!name || !body) continue;
    std::string payload(name->view());
    payload.push_back(' ');
    payload += body->view();
    auto frame = protocol::encode_typed_frame(capable ? 9320 : 205, payload, runtime.max_payload);
    if (!frame) continue;
    registry::OutboundItem item = registry::FramesItem{{std::move(*frame)}};
    if (registry::push_outbound(terminal.egress, std::move(item)) != registry::PushOutcome::Queued) {
      observability::write_event_line("BRELLIX_MULTI_LOGIN_DEGRADED error_id=im-copy-delivery");
    }
  }
}

}  // namespace brellix::features

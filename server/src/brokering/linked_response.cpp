#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "brokering/linked_response.h"

#include <utility>
#include <vector>

#include "observability/event_line.h"
#include "protocol/fields.h"
#include "protocol/text_payload.h"
#include "registry/return_routes.h"
#include "registry/user_egress.h"

namespace brellix::brokering {

bool is_linked_transfer_answer(std::uint16_t inner_type) {
  switch (inner_type) {
    case 204:
    case 206:
    case 501:
    case 607:
    case 609:
    case 642:
      return true;
    default:
      return false;
  }
}

runtime::Awaitable<registry::DeliveryOutcome> route_linked_transfer_answer(BrokeringContext context,
                                                                           std::string target_nick,
                                                                           protocol::Message inner,
                                                                           registry::OwningLink arriving,
                                                                           bool link_utf8) {
  using registry::DeliveryOutcome;
  const auto key = registry::name_key(target_nick);
  auto picked = registry::select_linked_response_terminals(*context.egress, key, link_utf8, inner);
  if (!picked) co_return DeliveryOutcome::Refused;
  auto text = protocol::decode_payload_text(inner.payload.view(), link_utf8);

  if (picked->empty()) {
    // A local user whose routes pick no terminal is not looked for elsewhere.
    auto local = context.registry->snapshot_user_terminals(key);
    if (!local || !local->empty() || !text) co_return DeliveryOutcome::Refused;
    auto record = context.egress->remote_users().lookup_remote_user(target_nick);
    auto links = current_links(context);
    if (!record || !*record || !links) co_return DeliveryOutcome::Refused;
    const auto route = (*record)->owning_link();
    auto deliver = links->deliver_to_remote_user(
        target_nick, route.route_id, route.link_generation,
        protocol::Message{inner.message_type, protocol::SharedBytes::copy_of(*text)});
    const bool taken = co_await std::move(deliver);
    co_return taken ? DeliveryOutcome::Delivered : DeliveryOutcome::Refused;
  }

  std::optional<DeliveryOutcome> folded;
  for (auto& terminal : *picked) {
    const bool raw = terminal.login.identity.raw_text;
    std::optional<protocol::SharedBytes> payload;
    if (raw == link_utf8) {
      if (text) payload = inner.payload;
    } else if (text) {
      if (auto encoded = protocol::encode_text_payload(*text, raw)) payload = std::move(*encoded);
    }
    DeliveryOutcome outcome = DeliveryOutcome::Refused;
    if (!payload) {
      observability::write_event_line(
          "BRELLIX_P2P_DELIVERY_DEGRADED error_id=linked-response-encoding-failed type={} source_handle={} "
          "source_generation={}",
          inner.message_type, arriving.route_id, arriving.link_generation);
    } else {
      registry::TerminalTarget target{terminal, key, terminal.key_copy, false, {}};
      std::vector<protocol::Message> messages{protocol::Message{inner.message_type, std::move(*payload)}};
      outcome = context.egress->deliver_frames_to_terminal(target, messages);
    }
    // Every picked terminal gets it; one delivery makes the answer delivered.
    if (!folded || (outcome == DeliveryOutcome::Delivered && *folded != DeliveryOutcome::Delivered)) folded = outcome;
  }
  co_return folded.value_or(DeliveryOutcome::Refused);
}

std::optional<RebuiltPrivateMessage> rebuild_relayed_private_message(std::string_view payload) {
  auto fields = protocol::split_fields(payload);
  if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  RebuiltPrivateMessage rebuilt;
  rebuilt.target = {fields[1].start, fields[1].size()};
  rebuilt.payload = std::string(fields[0].in(payload));
  rebuilt.payload.push_back(' ');
  if (fields.size() > 2) {
    // Everything after the target field and its separating space.
    std::size_t after = fields[1].end;
    if (after < payload.size() && payload[after] == '"') ++after;
    if (after < payload.size() && payload[after] == ' ') ++after;
    rebuilt.payload.append(payload.substr(after));
  }
  return rebuilt;
}

}  // namespace brellix::brokering

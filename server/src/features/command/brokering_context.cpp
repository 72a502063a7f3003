#include "features/command/brokering_context.h"

#include "protocol/text_payload.h"

namespace brellix::features {

std::shared_ptr<LinkedServersPort> current_links(const BrokeringContext& context) {
  return context.links.lock();
}

std::optional<protocol::SharedBytes> encode_for_route_link(LinkedServersPort& links, std::uint32_t route_id,
                                                           std::uint64_t generation, std::string_view text) {
  const protocol::Encoding encoding = protocol::text_encoding(links.query_route_link_flag(route_id, generation) == 1);
  auto encoded = protocol::encode_text(text, encoding);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

std::string_view delivery_outcome_name(registry::DeliveryOutcome outcome) {
  switch (outcome) {
    case registry::DeliveryOutcome::Delivered:
      return "Local";
    case registry::DeliveryOutcome::NoLiveTerminal:
      return "Offline";
    case registry::DeliveryOutcome::Refused:
      return "Unavailable";
    case registry::DeliveryOutcome::EncodingFailed:
      return "PayloadTooLarge";
  }
  return "Unavailable";
}

}  // namespace brellix::features

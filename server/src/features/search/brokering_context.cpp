#include "features/search/brokering_context.h"

#include "protocol/text_payload.h"

namespace brellix::features {

std::shared_ptr<BrokeringLinks> current_links(const BrokeringContext& context) {
  return context.links.lock();
}

std::optional<protocol::SharedBytes> encode_for_route_link(BrokeringLinks& links, std::uint32_t route_id,
                                                           std::uint64_t generation, std::string_view text) {
  const protocol::Encoding encoding = protocol::text_encoding(links.query_route_link_flag(route_id, generation) == 1);
  auto encoded = protocol::encode_text(text, encoding);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

runtime::Awaitable<bool> BrokeringLinks::send_server_message(std::string server_name, protocol::Message message) {
  (void)server_name, (void)message;
  co_return false;
}

runtime::Awaitable<bool> BrokeringLinks::broadcast_to_links(protocol::Message message) {
  (void)message;
  co_return false;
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

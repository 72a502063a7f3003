#include "brokering/brokering_context.h"

namespace brellix::brokering {

std::shared_ptr<BrokeringLinks> current_links(const BrokeringContext& context) {
  if (!context.link_slot) return nullptr;
  std::lock_guard lock(context.link_slot->mutex);
  return context.link_slot->links.lock();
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

}  // namespace brellix::brokering

#include "brokering/user_delivery.h"

#include <utility>

#include "registry/terminal_egress.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::brokering {

runtime::Awaitable<registry::DeliveryOutcome> deliver_frame_when_ready(
    BrokeringContext context, std::optional<registry::SessionSnapshot> terminal, std::string name_key,
    registry::SessionKey key, protocol::Message message) {
  registry::DeliveryOutcome outcome = registry::DeliveryOutcome::Refused;
  if (terminal) {
    auto frame = protocol::encode_frame(message, context.egress->payload_limit());
    if (!frame) {
      outcome = registry::DeliveryOutcome::EncodingFailed;
    } else {
      auto permit = co_await registry::reserve_outbound_slot(terminal->egress);
      outcome = registry::DeliveryOutcome::NoLiveTerminal;
      if (permit) {
        auto fresh = context.registry->snapshot_user_terminal(name_key, key);
        if (fresh && *fresh && (*fresh)->key_copy == key && (*fresh)->is_open()) {
          registry::push_outbound_unbudgeted(std::move(*permit), registry::FramesItem{{std::move(*frame)}});
          outcome = registry::DeliveryOutcome::Delivered;
        }
      }
    }
  }
  co_return outcome;
}

}  // namespace brellix::brokering

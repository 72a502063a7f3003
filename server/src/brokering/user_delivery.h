// Reply delivery that waits for room: one frame to a local terminal that is
// queued once the terminal's outbound queue has a free slot, never refused
// for a full queue, and dropped when the terminal was replaced or left while
// the call waited. The terminal's byte budget does not apply to it.
// Safe on any worker; the slot is awaited before any lock is taken and the
// registry is read once, with the slot held.
#pragma once

#include <optional>
#include <string>

#include "brokering/brokering_context.h"
#include "registry/session_key.h"

namespace brellix::brokering {

// Delivered; NoLiveTerminal when the queue closed or the terminal is no
// longer the one resolved; Refused without a terminal; EncodingFailed when
// the frame cannot be built under the payload limit.
runtime::Awaitable<registry::DeliveryOutcome> deliver_frame_when_ready(
    BrokeringContext context, std::optional<registry::SessionSnapshot> terminal, std::string name_key,
    registry::SessionKey key, protocol::Message message);

}  // namespace brellix::brokering

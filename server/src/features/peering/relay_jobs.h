// The items of a link session's outbound queue: what every producer of link
// traffic (relays, bursts, topology changes) hands to the session's writer.
// Plain values; the queue they travel in is safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "features/command/privileged_command.h"
#include "protocol/shared_bytes.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/select.h"

namespace brellix::features {

// A queued frame, or a request: a frame whose sender waits for the writer's
// answer on `reply` (written, not now, gone, failed; the writer's codes).
enum class LinkOutboundKind : std::uint8_t { Frame = 0, Request = 1 };

// One message of a link session's outbound queue. A request's reply sender
// is shared so that the item stays copyable; the writer answers once.
struct LinkOutboundMessage {
  protocol::SharedBytes frame;
  std::uint16_t message_type = 0;
  std::uint64_t generation = 0;
  runtime::SteadyTime queued_at{};
  LinkOutboundKind kind = LinkOutboundKind::Frame;
  std::shared_ptr<runtime::OneshotSender<std::uint8_t>> reply{};  // Request only
};

}  // namespace brellix::features

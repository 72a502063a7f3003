// The live operation-event feed: every recorded event is published once,
// with its position, category and JSON text, to every subscriber. The feed
// keeps the newest `capacity` items; a subscriber that falls further behind
// is told how many it lost and continues with the oldest item still kept.
// The feed closes when the operation log shuts down.
// Thread-safety: publish and subscribe from any thread; one subscriber
// belongs to one reader. Lock: the state's `mutex`, wakers woken under it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "observability/operation_event.h"
#include "runtime/broadcast.h"

namespace brellix::observability {

// The place of an event in the operation log: the store epoch of the run and
// the event's sequence number.
struct OperationLogPosition {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;
  auto operator<=>(const OperationLogPosition&) const = default;
};

// Reads "epoch:sequence": split at the first colon, each part non-empty,
// one leading "+" allowed, then decimal digits within 64 bits. Anything else
// (a minus, a second colon, spaces, overflow) is none.
std::optional<OperationLogPosition> parse_operation_log_position(std::string_view text);

struct OperationFeedItem {
  OperationLogPosition position;
  OperationCategory category = OperationCategory::System;
  std::shared_ptr<const std::string> json;
};

using OperationFeedLagged = runtime::BroadcastLagged;
using OperationFeedClosed = runtime::BroadcastClosed;
using OperationFeedNext = runtime::BroadcastNext<OperationFeedItem>;
using OperationFeed = runtime::Broadcast<OperationFeedItem>;

}  // namespace brellix::observability

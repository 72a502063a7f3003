// Fan-out of prepared frames to many terminals with counted outcomes: the
// grouped delivery of per-recipient frames (every channel membership notice,
// departure notices, level and cloak changes) and the broadcast of one frame
// set to a list of recipients (operator notices). A refused push raises the
// recipient's close signal, so that a terminal that cannot keep up is closed
// instead of being skipped silently. Pushes never wait and never fail the
// caller; callable from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "registry/terminal.h"
#include "registry/terminal_egress.h"

namespace brellix::registry {

// Frames prepared for one recipient terminal.
struct TerminalDelivery {
  SessionKey key;
  TerminalEgress egress;
  CloseSignal close_signal;
  EncodedFrames frames;
};

struct GroupedDeliveryCounts {
  std::uint64_t attempted = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t closed = 0;
  std::uint64_t failed = 0;  // full plus closed
  friend bool operator==(const GroupedDeliveryCounts&, const GroupedDeliveryCounts&) = default;
};

// One push of these frames as one item, charged to the budget once and
// counted; a refusal raises the close signal. True when queued.
bool push_frames_counted(const TerminalEgress& egress, const CloseSignal& close_signal, EncodedFrames frames,
                         GroupedDeliveryCounts& counts);

// Merges the deliveries by session key (groups keep the order of their
// first appearance, frames keep input order) and pushes one frames item per
// terminal, so each budget is charged once. The recipients' wakes are given
// together once every push is made (one job per worker).
GroupedDeliveryCounts deliver_grouped_frames(std::vector<TerminalDelivery> deliveries);

struct BroadcastCounts {
  std::uint64_t attempted = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t stale = 0;
  std::uint64_t full = 0;
  std::uint64_t closed = 0;
};

// One AddressedFrames item per recipient whose open flag is still true;
// the others count as stale.
BroadcastCounts broadcast_frames_to_terminals(const std::vector<RecipientRecord>& recipients,
                                              const EncodedFrames& frames);

}  // namespace brellix::registry

// Fan-out of prepared frames to many terminals with counted outcomes: the
// grouped delivery of per-recipient frames (channel departure notices) and
// the broadcast of one frame set to a list of recipients (operator notices).
// A refused push raises the recipient's close signal. Pushes never wait;
// callable from any thread.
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
};

// Merges the deliveries by session key (groups keep the order of their
// first appearance, frames keep input order) and pushes one frames item per
// terminal, so each budget is charged once.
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

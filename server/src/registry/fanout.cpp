#include "registry/fanout.h"

#include <algorithm>

namespace brellix::registry {

GroupedDeliveryCounts deliver_grouped_frames(std::vector<TerminalDelivery> deliveries) {
  // Stable, so each terminal's frames keep their order.
  std::stable_sort(deliveries.begin(), deliveries.end(),
                   [](const TerminalDelivery& a, const TerminalDelivery& b) { return a.key < b.key; });
  GroupedDeliveryCounts counts;
  for (std::size_t i = 0; i < deliveries.size();) {
    std::size_t end = i + 1;
    EncodedFrames frames = std::move(deliveries[i].frames);
    while (end < deliveries.size() && deliveries[end].key == deliveries[i].key) {
      for (auto& frame : deliveries[end].frames) frames.push_back(std::move(frame));
      ++end;
    }
    ++counts.attempted;
    auto outcome = push_outbound(deliveries[i].egress, FramesItem{std::move(frames)});
    if (outcome != PushOutcome::Queued) {
      (outcome == PushOutcome::Full ? counts.queue_full : counts.closed) += 1;
      ++counts.failed;
      signal_close(deliveries[i].close_signal);
    }
    i = end;
  }
  return counts;
}

BroadcastCounts broadcast_frames_to_terminals(const std::vector<RecipientRecord>& recipients,
                                              const EncodedFrames& frames) {
  BroadcastCounts counts;
  for (const auto& recipient : recipients) {
    if (!recipient.open_flag || !recipient.open_flag->load(std::memory_order_acquire)) {
      ++counts.stale;
      continue;
    }
    ++counts.attempted;
    auto outcome = push_outbound(recipient.egress, AddressedFramesItem{recipient.key, recipient.open_flag, frames});
    if (outcome == PushOutcome::Queued) {
      ++counts.enqueued;
      continue;
    }
    (outcome == PushOutcome::Full ? counts.full : counts.closed) += 1;
    signal_close(recipient.close_signal);
  }
  return counts;
}

}  // namespace brellix::registry

#include "registry/fanout.h"

#include <iterator>
#include <map>

#include "runtime/wake_batch.h"

namespace brellix::registry {

bool push_frames_counted(const TerminalEgress& egress, const CloseSignal& close_signal, EncodedFrames frames,
                         GroupedDeliveryCounts& counts) {
  ++counts.attempted;
  auto outcome = push_outbound(egress, FramesItem{std::move(frames)});
  if (outcome == PushOutcome::Queued) return true;
  (outcome == PushOutcome::Full ? counts.queue_full : counts.closed) += 1;
  ++counts.failed;
  signal_close(close_signal);
  return false;
}

GroupedDeliveryCounts deliver_grouped_frames(std::vector<TerminalDelivery> deliveries) {
  // Session key to the index of its group; the group list keeps the order of
  // first appearance.
  std::map<SessionKey, std::size_t> index_of;
  std::vector<TerminalDelivery> groups;
  groups.reserve(deliveries.size());
  for (auto& delivery : deliveries) {
    auto [it, inserted] = index_of.try_emplace(delivery.key, groups.size());
    if (inserted) {
      groups.push_back(std::move(delivery));
      continue;
    }
    auto& frames = groups[it->second].frames;
    frames.insert(frames.end(), std::make_move_iterator(delivery.frames.begin()),
                  std::make_move_iterator(delivery.frames.end()));
  }
  // Later deliveries' handles and signals go now, before any push.
  deliveries.clear();

  runtime::WakeBatch wakes;
  GroupedDeliveryCounts counts;
  for (auto& group : groups) push_frames_counted(group.egress, group.close_signal, std::move(group.frames), counts);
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

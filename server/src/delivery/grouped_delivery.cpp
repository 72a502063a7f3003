#include "delivery/grouped_delivery.h"

#include <fmt/format.h>

#include <utility>

#include "observability/event_line.h"
#include "registry/fanout.h"
#include "runtime/wake_batch.h"

namespace brellix::delivery {

DeliveryCounters deliver_grouped_frames(std::vector<GroupedDelivery> deliveries) {
  runtime::WakeBatch wakes;  // one wake-up per worker, not per recipient
  std::vector<registry::TerminalDelivery> terminal_deliveries;
  terminal_deliveries.reserve(deliveries.size());
  for (auto& delivery : deliveries) {
    terminal_deliveries.push_back({std::move(delivery.session_key), std::move(delivery.egress),
                                   std::move(delivery.close_signal), std::move(delivery.frames)});
  }
  auto counts = registry::deliver_grouped_frames(std::move(terminal_deliveries));
  return {counts.attempted, counts.queue_full, counts.closed, counts.failed};
}

std::string_view notification_kind_name(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::ChannelMembership: return "channel-membership";
    case NotificationKind::ChannelPublic: return "channel-public";
    case NotificationKind::ChannelEmote: return "channel-emote";
    case NotificationKind::ChannelOperatorEmote: return "channel-operator-emote";
  }
  return "channel-membership";
}

void log_dropped_notifications(const DeliveryCounters& counters, NotificationKind kind) {
  if (counters.failed == 0) return;
  observability::write_event_line(
      "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command={} attempted={} failed={} queue_full={} closed={}",
      notification_kind_name(kind), counters.attempted, counters.failed, counters.queue_full, counters.closed);
}

DeliveryCounters deliver_membership_notifications(std::vector<GroupedDelivery> batch) {
  auto counters = deliver_grouped_frames(std::move(batch));
  log_dropped_notifications(counters, NotificationKind::ChannelMembership);
  return counters;
}

PendingMembershipBatch& PendingMembershipBatch::operator=(PendingMembershipBatch&& other) noexcept {
  if (this != &other) {
    flush();
    batch_ = std::move(other.batch_);
    other.batch_.reset();
  }
  return *this;
}

PendingMembershipBatch::~PendingMembershipBatch() { flush(); }

DeliveryCounters PendingMembershipBatch::flush() {
  if (!batch_) return {};
  auto batch = std::move(*batch_);
  batch_.reset();
  return deliver_membership_notifications(std::move(batch));
}

}  // namespace brellix::delivery

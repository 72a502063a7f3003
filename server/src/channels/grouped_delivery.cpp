#include "channels/grouped_delivery.h"

#include <utility>

#include "channels/member_delivery.h"

namespace brellix::channels {

registry::GroupedDeliveryCounts deliver_membership_notifications(std::vector<registry::TerminalDelivery> batch) {
  auto counters = registry::deliver_grouped_frames(std::move(batch));
  channels::log_dropped_channel_notifications(counters, channels::ChannelNotificationKind::ChannelMembership);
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

registry::GroupedDeliveryCounts PendingMembershipBatch::flush() {
  if (!batch_) return {};
  auto batch = std::move(*batch_);
  batch_.reset();
  return deliver_membership_notifications(std::move(batch));
}

}  // namespace brellix::channels

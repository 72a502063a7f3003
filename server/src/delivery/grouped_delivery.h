// Grouped delivery: frames for many terminals at once (channel membership
// notices, channel text). It pushes without waiting, counts what was
// refused, and raises the close signal of every terminal that refused, so
// that a terminal that cannot keep up is closed instead of being skipped
// silently.
// A refused push never fails the caller.
// Any task or thread may call these; they take no lock of their own (the
// byte budget is atomic, the queue and the close signal lock internally).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_egress.h"

namespace brellix::delivery {

// One recipient's share of a grouped delivery. Two deliveries are for the
// same terminal when their session keys are equal.
struct GroupedDelivery {
  registry::EncodedFrames frames;
  registry::TerminalEgress egress;
  registry::CloseSignal close_signal;
  registry::SessionKey session_key;
};

struct DeliveryCounters {
  std::uint64_t attempted = 0;   // distinct terminals
  std::uint64_t queue_full = 0;  // refused: queue or byte budget full
  std::uint64_t closed = 0;      // refused: the terminal's queue is closed
  std::uint64_t failed = 0;      // queue_full + closed
  friend bool operator==(const DeliveryCounters&, const DeliveryCounters&) = default;
};

// Merges the deliveries by session key (groups keep the order of their
// first appearance, frames keep input order) and pushes one frames item per
// terminal, so each budget is charged once.
DeliveryCounters deliver_grouped_frames(std::vector<GroupedDelivery> deliveries);

// The kinds a dropped-notification line names.
enum class NotificationKind : std::uint8_t {
  ChannelMembership = 0,
  ChannelPublic = 1,
  ChannelEmote = 2,
  ChannelOperatorEmote = 3,
};

// "channel-membership", "channel-public", "channel-emote",
// "channel-operator-emote".
std::string_view notification_kind_name(NotificationKind kind);

// Nothing when no push failed; otherwise one line
// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=... attempted=... failed=...
// queue_full=... closed=...".
void log_dropped_notifications(const DeliveryCounters& counters, NotificationKind kind);

// Grouped delivery of a membership batch, then the drop line.
DeliveryCounters deliver_membership_notifications(std::vector<GroupedDelivery> batch);

// A batch of membership notifications collected by a command (a channel
// join or part) and delivered once its own client has its answer. A batch
// that is discarded while it still holds notifications delivers them, so a
// command or session that ends early never loses the other members' notices.
// Owned by one task at a time; moving hands it on.
class PendingMembershipBatch {
 public:
  PendingMembershipBatch() = default;
  explicit PendingMembershipBatch(std::vector<GroupedDelivery> batch) : batch_(std::move(batch)) {}
  PendingMembershipBatch(PendingMembershipBatch&& other) noexcept : batch_(std::move(other.batch_)) {
    other.batch_.reset();
  }
  PendingMembershipBatch& operator=(PendingMembershipBatch&& other) noexcept;
  PendingMembershipBatch(const PendingMembershipBatch&) = delete;
  PendingMembershipBatch& operator=(const PendingMembershipBatch&) = delete;
  ~PendingMembershipBatch();

  bool has_batch() const { return batch_.has_value(); }

  // Takes the batch out (the slot is empty afterwards) and delivers it; an
  // empty slot delivers nothing and logs nothing.
  DeliveryCounters flush();

 private:
  std::optional<std::vector<GroupedDelivery>> batch_;
};

// The flush of a pending batch slot.
inline DeliveryCounters flush_membership_notifications(PendingMembershipBatch& slot) { return slot.flush(); }

}  // namespace brellix::delivery

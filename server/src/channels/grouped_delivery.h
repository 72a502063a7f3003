// A command's channel membership notices for the other members (a join, a
// part, a kick), held until its own client has its answer and then handed
// to the registry's grouped delivery; a refused push is reported by the
// dropped-notices line.
// Any task or thread may deliver; a batch is owned by one task at a time.
#pragma once

#include <optional>
#include <vector>

#include "registry/fanout.h"

namespace brellix::channels {

// Grouped delivery of a membership batch, then the drop line.
registry::GroupedDeliveryCounts deliver_membership_notifications(std::vector<registry::TerminalDelivery> batch);

// A batch of membership notifications collected by a command (a channel
// join or part) and delivered once its own client has its answer. A batch
// that is discarded while it still holds notifications delivers them, so a
// command or session that ends early never loses the other members' notices.
// Owned by one task at a time; moving hands it on.
class PendingMembershipBatch {
 public:
  PendingMembershipBatch() = default;
  explicit PendingMembershipBatch(std::vector<registry::TerminalDelivery> batch) : batch_(std::move(batch)) {}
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
  registry::GroupedDeliveryCounts flush();

 private:
  std::optional<std::vector<registry::TerminalDelivery>> batch_;
};

}  // namespace brellix::channels

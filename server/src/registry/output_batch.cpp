#include "registry/output_batch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "runtime/worker_context.h"

namespace brellix::registry {

namespace {

// What the batch keeps for one terminal: its egress (the budget names it),
// its frames in push order and what their items were charged.
struct Kept {
  TerminalEgress egress;
  EncodedFrames frames;
  std::uint64_t charged = 0;
};

struct Batch {
  bool open = false;
  // A job that ends the batch is queued on the thread's worker context.
  bool end_posted = false;
  std::vector<Kept> kept;
};

thread_local Batch batch;

Kept* find_kept(Batch& b, const ByteBudget* budget) {
  for (auto& entry : b.kept) {
    if (entry.egress.budget.get() == budget) return &entry;
  }
  return nullptr;
}

// Hands the frames to the terminal's writer when it waits idle with nothing
// queued, else queues them, at most kMaxBatchedFrames an item; what was
// charged beyond the cost of the queued items goes back to the budget (a
// hand-over is not charged, and one item of several frames costs less than
// one item each).
void write_kept(Kept& entry) {
  std::uint64_t still_charged = 0;
  auto& frames = entry.frames;
  for (std::size_t start = 0; start < frames.size(); start += kMaxBatchedFrames) {
    const std::size_t end = std::min(frames.size(), start + kMaxBatchedFrames);
    OutboundItem item{FramesItem{EncodedFrames(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(start)),
                                               std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(end)))}};
    if (entry.egress.queue.try_hand_over(item)) continue;
    const std::uint64_t cost = outbound_item_cost(item);
    // Refused only when the receiver is gone or closed its queue: the
    // frames are dropped as a queued item of a closing session is.
    if (entry.egress.queue.try_send(std::move(item))) still_charged += cost;
  }
  entry.egress.budget->give_back(entry.charged - std::min(entry.charged, still_charged));
}

void write_all(Batch& b) {
  // Taken out first: the writes push nothing into the batch, but the list
  // is not walked while anything could.
  auto entries = std::move(b.kept);
  b.kept.clear();
  for (auto& entry : entries) write_kept(entry);
  entries.clear();
  if (b.kept.empty()) b.kept = std::move(entries);  // keeps its room for the next batch
}

void post_end(boost::asio::io_context& context) {
  boost::asio::post(context, [] {
    batch.end_posted = false;
    end_output_batch();
  });
}

}  // namespace

void open_output_batch() {
  if (runtime::current_worker_context() == nullptr) return;
  batch.open = true;
}

void end_output_batch() {
  auto& b = batch;
  b.open = false;
  if (!b.kept.empty()) write_all(b);
}

bool output_batch_open() { return batch.open; }

bool keep_back_in_output_batch(const TerminalEgress& egress, OutboundItem& item) {
  auto& b = batch;
  auto* frames = std::get_if<FramesItem>(&item);
  if (!b.open || frames == nullptr || !egress.budget || frames->frames.empty()) return false;
  Kept* entry = find_kept(b, egress.budget.get());
  const std::uint64_t cost = outbound_item_cost(item);
  if (!egress.budget->try_charge(cost)) {
    // Refused as the budget stands: what is kept goes first, then the item
    // takes the ordinary path and meets the budget as it would have.
    if (entry != nullptr) write_kept_for(egress.budget.get());
    return false;
  }
  if (entry == nullptr) {
    b.kept.push_back(Kept{egress, {}, 0});
    entry = &b.kept.back();
  }
  for (auto& frame : frames->frames) entry->frames.push_back(std::move(frame));
  entry->charged += cost;
  if (!b.end_posted) {
    // open_output_batch opens only on a worker thread, so there is one.
    if (auto* context = runtime::current_worker_context()) {
      b.end_posted = true;
      post_end(*context);
    }
  }
  return true;
}

void write_kept_for(const ByteBudget* budget) {
  auto& b = batch;
  if (b.kept.empty() || budget == nullptr) return;
  Kept* found = find_kept(b, budget);
  if (found == nullptr) return;
  Kept entry = std::move(*found);
  b.kept.erase(b.kept.begin() + (found - b.kept.data()));
  write_kept(entry);
}

}  // namespace brellix::registry

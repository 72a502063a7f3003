#include "registry/terminal_egress.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>
#include <limits>

#include "runtime/timer.h"
#include "runtime/worker_context.h"

namespace brellix::registry {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kItemCost = 64;
constexpr std::uint64_t kFrameCost = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t frames_cost(const EncodedFrames& frames) {
  std::uint64_t cost = kItemCost;
  for (const auto& frame : frames) {
    cost = saturating_add(cost, saturating_add(frame.size(), kFrameCost));
  }
  return cost;
}

PushOutcome outcome_of(runtime::QueueError error) {
  return error == runtime::QueueError::Full ? PushOutcome::Full : PushOutcome::Closed;
}

}  // namespace

std::uint64_t outbound_item_cost(const OutboundItem& item) {
  struct Visitor {
    std::uint64_t operator()(const FramesItem& i) const { return frames_cost(i.frames); }
    std::uint64_t operator()(const FramesThenCloseItem& i) const { return frames_cost(i.frames); }
    std::uint64_t operator()(const AddressedFramesItem& i) const { return frames_cost(i.frames); }
    std::uint64_t operator()(const BarrierItem&) const { return kItemCost; }
    std::uint64_t operator()(const FramesWithReceiptItem& i) const { return frames_cost(i.frames); }
  };
  return std::visit(Visitor{}, item);
}

bool ByteBudget::try_charge(std::uint64_t cost, OutboundClass item_class) {
  const bool tested = item_class != OutboundClass::Notice;
  std::uint64_t current = used.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t next = saturating_add(current, cost);
    if (tested && current != 0 && next > limit) return false;
    if (used.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return true;
    }
  }
}

void ByteBudget::give_back(std::uint64_t cost) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = current < cost ? 0 : current - cost;
    if (used.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

// ---- the output batch ----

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
    if (entry.egress.budget() == budget) return &entry;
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
    // Frames that make one item alone are moved as the list they are
    // (which ends the loop); a longer list is cut into copies.
    OutboundItem item{FramesItem{
        start == 0 && end == frames.size()
            ? std::move(frames)
            : EncodedFrames(std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(start)),
                            std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(end)))}};
    if (entry.egress.queue.try_hand_over(item)) continue;
    const std::uint64_t cost = outbound_item_cost(item);
    // Refused only when the receiver is gone or closed its queue: the
    // frames are dropped as a queued item of a closing session is.
    if (entry.egress.queue.try_send(std::move(item))) still_charged += cost;
  }
  entry.egress.budget()->give_back(entry.charged - std::min(entry.charged, still_charged));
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

void write_kept_for(const ByteBudget* budget) {
  auto& b = batch;
  if (b.kept.empty()) return;
  Kept* found = find_kept(b, budget);
  if (found == nullptr) return;
  Kept entry = std::move(*found);
  b.kept.erase(b.kept.begin() + (found - b.kept.data()));
  write_kept(entry);
}

bool keep_back_in_output_batch(const TerminalEgress& egress, OutboundItem& item) {
  auto& b = batch;
  auto* frames = std::get_if<FramesItem>(&item);
  if (!b.open || frames == nullptr || frames->frames.empty()) return false;
  Kept* entry = find_kept(b, egress.budget());
  const std::uint64_t cost = outbound_item_cost(item);
  if (!egress.budget()->try_charge(cost, OutboundClass::Message)) {
    // Refused as the budget stands: what is kept goes first, then the item
    // takes the ordinary path and meets the budget as it would have.
    if (entry != nullptr) write_kept_for(egress.budget());
    return false;
  }
  if (entry == nullptr) {
    // The first item's list is kept as it is; later ones are appended.
    b.kept.push_back(Kept{egress, std::move(frames->frames), cost});
    entry = &b.kept.back();
    frames->frames.clear();
  } else {
    for (auto& frame : frames->frames) entry->frames.push_back(std::move(frame));
    entry->charged += cost;
  }
  if (!b.end_posted) {
    // open_output_batch opens only on a worker thread, so there is one.
    if (auto* context = runtime::current_worker_context()) {
      b.end_posted = true;
      post_end(*context);
    }
  }
  return true;
}

}  // namespace

PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item, OutboundClass item_class,
                          std::optional<OutboundPermit> slot) {
  if (item_class == OutboundClass::Message && !slot) {
    if (keep_back_in_output_batch(egress, item)) return PushOutcome::Queued;
    if (std::holds_alternative<FramesItem>(item) && egress.queue.try_hand_over(item)) return PushOutcome::Queued;
  }
  // What the thread's output batch keeps for this terminal was pushed first.
  write_kept_for(egress.budget());
  const std::uint64_t cost = outbound_item_cost(item);
  if (!egress.budget()->try_charge(cost, item_class)) return PushOutcome::Full;
  if (slot) {
    std::move(slot->slot_).send(std::move(item));
    return PushOutcome::Queued;
  }
  auto sent = egress.queue.try_send(std::move(item));
  if (sent) return PushOutcome::Queued;
  egress.budget()->give_back(cost);
  return outcome_of(sent.error());
}

std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress) {
  write_kept_for(egress.budget());
  auto slot = egress.queue.try_reserve();
  if (!slot) return std::unexpected(outcome_of(slot.error()));
  return OutboundPermit(std::move(*slot));
}

runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress) {
  write_kept_for(egress.budget());
  std::optional<std::expected<OutboundPermit, PushOutcome>> answer;
  auto slot = co_await egress.queue.reserve();
  if (slot) {
    answer.emplace(OutboundPermit(std::move(*slot)));
  } else {
    answer.emplace(std::unexpect, PushOutcome::Closed);
  }
  co_return std::move(*answer);
}

void signal_close(const CloseSignal& close_signal) {
  if (close_signal.receiver_count() == 0) return;
  CloseSignal sender = close_signal;
  sender.send(true);
}

void OutboundReceiver::release(const OutboundItem& item) { budget()->give_back(outbound_item_cost(item)); }

std::optional<std::expected<OutboundItem, runtime::QueueError>> OutboundReceiver::Source::try_take() {
  auto item = queue_.try_take();
  if (item && *item) budget_in_block(queue_.state())->give_back(outbound_item_cost(**item));
  return item;
}

runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> OutboundReceiver::receive() {
  auto item = co_await queue_.receive();
  if (item) release(*item);
  co_return std::move(item);
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::try_receive() {
  auto item = queue_.try_receive();
  if (item) release(*item);
  return item;
}

std::expected<void, runtime::QueueError> OutboundReceiver::try_receive_into(std::vector<OutboundItem>& into) {
  auto taken = queue_.try_receive_into(into);
  if (taken) release(into.back());
  return taken;
}

void OutboundReceiver::close_and_drop() {
  queue_.close();
  while (try_receive()) {
  }
}

// Every terminal keeps one: a client session's in its session block (whose
// size is checked where it is defined); one made here, in a block of its
// own, stays within 176 bytes with the shared count and the allocator's word.
static_assert(sizeof(TerminalBlock) + 3 * sizeof(void*) <= 176);

TerminalEnds make_terminal_egress(OutboundLimits limits) {
  return make_terminal_egress_in(std::make_shared<TerminalBlock>(limits));
}

TerminalEnds make_terminal_egress_in(std::shared_ptr<TerminalBlock> block) {
  std::shared_ptr<runtime::detail::QueueState<OutboundItem>> queue(block, &block->queue);
  std::shared_ptr<runtime::detail::WatchState<bool>> close(block, &block->close);
  block.reset();
  // As make_bounded_queue and make_watch pair them: one sender and one
  // receiver each, the receiver having seen the initial value.
  runtime::BoundedSender<OutboundItem> sender(queue);
  runtime::WatchSender<bool> close_sender(close);
  return TerminalEnds{TerminalEgress{std::move(sender)},
                      OutboundReceiver(runtime::QueueReceiver<OutboundItem>(std::move(queue))),
                      std::move(close_sender), runtime::SoleWatchReceiver<bool>(std::move(close), 0)};
}

OpenFlag TerminalEgress::open_flag() const {
  ByteBudget* const terminal = budget();
  if (terminal == nullptr) return nullptr;
  return queue.share_with_state(&terminal->open);
}

void TerminalEgress::mark_open(bool open) const {
  if (ByteBudget* const terminal = budget()) terminal->open.store(open, std::memory_order_release);
}

CloseSignal TerminalEgress::close_signal() const {
  if (queue.state() == nullptr) return runtime::make_watch<bool>(false).first;
  return CloseSignal::joining(queue.share_with_state(&terminal_block_of(queue.state())->close));
}

// ---- the output batch ----

void open_output_batch() {
  if (runtime::current_worker_context() == nullptr) return;
  batch.open = true;
}

void end_output_batch() {
  auto& b = batch;
  b.open = false;
  if (!b.kept.empty()) write_all(b);
}

}  // namespace brellix::registry

#include "registry/terminal_egress.h"

#include <limits>

#include "registry/output_batch.h"
#include "runtime/timer.h"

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

bool ByteBudget::try_charge(std::uint64_t cost) {
  std::uint64_t current = used.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = cost;
    if (current != 0) {
      next = saturating_add(current, cost);
      if (next > limit) return false;
    }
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

std::string_view describe(PushOutcome outcome) {
  switch (outcome) {
    case PushOutcome::Queued:
      return "queued";
    case PushOutcome::Full:
      return "outbound queue is full";
    case PushOutcome::Closed:
      return "outbound queue is closed";
  }
  return "outbound queue is closed";
}

PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item, PushOptions options) {
  if (options.reserved) {
    write_kept_for(egress.budget.get());
    if (egress.budget) egress.budget->used.fetch_add(outbound_item_cost(item), std::memory_order_acq_rel);
    std::move(options.reserved->slot_).send(std::move(item));
    return PushOutcome::Queued;
  }
  if (options.direct) {
    if (keep_back_in_output_batch(egress, item)) return PushOutcome::Queued;
    // Nothing is charged for a hand-over: it happens only with nothing
    // queued, and nothing of it waits in the queue, which is what the
    // budget bounds.
    if (std::holds_alternative<FramesItem>(item) && egress.queue.try_hand_over(item)) return PushOutcome::Queued;
  }
  // What the thread's output batch keeps for this terminal was pushed first.
  write_kept_for(egress.budget.get());
  std::uint64_t cost = 0;
  if (egress.budget) {
    cost = outbound_item_cost(item);
    if (!egress.budget->try_charge(cost)) return PushOutcome::Full;
  }
  auto sent = egress.queue.try_send(std::move(item));
  if (sent) return PushOutcome::Queued;
  if (egress.budget) egress.budget->give_back(cost);
  return outcome_of(sent.error());
}

std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress) {
  write_kept_for(egress.budget.get());
  auto slot = egress.queue.try_reserve();
  if (!slot) return std::unexpected(outcome_of(slot.error()));
  return OutboundPermit(std::move(*slot));
}

runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress) {
  write_kept_for(egress.budget.get());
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

void OutboundReceiver::release(const OutboundItem& item) const {
  if (budget_) budget_->give_back(outbound_item_cost(item));
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::released(
    std::expected<OutboundItem, runtime::QueueError> item) {
  if (item) release(*item);
  return item;
}

runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> OutboundReceiver::receive() {
  auto item = co_await queue_.receive();
  co_return released(std::move(item));
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::try_receive() {
  return released(queue_.try_receive());
}

void OutboundReceiver::close_and_drop() {
  queue_.close();
  while (try_receive()) {
  }
}

namespace {

struct TerminalBlock {
  TerminalBlock(std::size_t slots, std::uint64_t byte_limit) : queue(slots), close(false), budget(byte_limit) {}
  runtime::detail::QueueState<OutboundItem> queue;
  runtime::detail::WatchState<bool> close;
  ByteBudget budget;
};

TerminalEnds make_terminal(std::size_t slots, std::uint64_t byte_limit, bool budgeted) {
  auto block = std::make_shared<TerminalBlock>(slots == 0 ? 1 : slots, byte_limit);
  std::shared_ptr<ByteBudget> budget;
  if (budgeted) budget = std::shared_ptr<ByteBudget>(block, &block->budget);
  std::shared_ptr<runtime::detail::QueueState<OutboundItem>> queue(block, &block->queue);
  std::shared_ptr<runtime::detail::WatchState<bool>> close(block, &block->close);
  ByteBudget* const budget_of_receiver = budget.get();
  block.reset();
  // As make_bounded_queue and make_watch pair them: one sender and one
  // receiver each, the receiver having seen the initial value.
  runtime::BoundedSender<OutboundItem> sender(queue);
  runtime::WatchSender<bool> close_sender(close);
  return TerminalEnds{TerminalEgress{std::move(sender), std::move(budget)},
                      OutboundReceiver(runtime::QueueReceiver<OutboundItem>(std::move(queue)), budget_of_receiver),
                      std::move(close_sender), runtime::WatchReceiver<bool>(std::move(close), 0)};
}

}  // namespace

TerminalEnds make_terminal_egress(std::uint64_t byte_limit) {
  return make_terminal(static_cast<std::size_t>(byte_limit / 64), byte_limit, true);
}

TerminalEnds make_unbudgeted_terminal_egress(std::size_t slots) { return make_terminal(slots, 0, false); }

}  // namespace brellix::registry

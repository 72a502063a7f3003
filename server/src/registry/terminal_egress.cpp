#include "registry/terminal_egress.h"

#include <limits>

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

std::shared_ptr<ByteBudget> new_byte_budget(std::uint64_t limit) { return std::make_shared<ByteBudget>(limit); }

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

PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item) {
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

PushOutcome push_outbound_direct(const TerminalEgress& egress, OutboundItem&& item) {
  // Nothing is charged for a hand-over: it happens only with nothing queued,
  // when the budget admits any item anyway.
  if (std::holds_alternative<FramesItem>(item) && egress.queue.try_hand_over(item)) return PushOutcome::Queued;
  return push_outbound(egress, std::move(item));
}

std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress) {
  runtime::BoundedSender<OutboundItem> handle = egress.queue;
  auto slot = handle.try_reserve();
  if (!slot) return std::unexpected(outcome_of(slot.error()));
  return OutboundPermit(std::move(*slot), std::move(handle), egress.budget);
}

runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress) {
  runtime::BoundedSender<OutboundItem> handle = egress.queue;
  std::optional<std::expected<OutboundPermit, PushOutcome>> answer;
  auto slot = co_await handle.reserve();
  if (slot) {
    answer.emplace(OutboundPermit(std::move(*slot), std::move(handle), egress.budget));
  } else {
    answer.emplace(std::unexpect, PushOutcome::Closed);
  }
  co_return std::move(*answer);
}

void push_outbound_unbudgeted(OutboundPermit permit, OutboundItem item) {
  if (permit.budget_) permit.budget_->used.fetch_add(outbound_item_cost(item), std::memory_order_acq_rel);
  std::move(permit.slot_).send(std::move(item));
}

void signal_close(const CloseSignal& close_signal) {
  if (close_signal.receiver_count() == 0) return;
  CloseSignal sender = close_signal;
  sender.send(true);
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::released(
    std::expected<OutboundItem, runtime::QueueError> item) {
  if (item && budget_) budget_->give_back(outbound_item_cost(*item));
  return item;
}

runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> OutboundReceiver::receive() {
  auto item = co_await queue_.receive();
  co_return released(std::move(item));
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::try_receive() {
  return released(queue_.try_receive());
}

std::expected<OutboundItem, runtime::QueueError> OutboundReceiver::blocking_receive() {
  return released(queue_.blocking_receive());
}

std::pair<TerminalEgress, OutboundReceiver> make_terminal_egress(std::uint64_t byte_limit) {
  auto budget = new_byte_budget(byte_limit);
  std::uint64_t slots = byte_limit / 64;
  auto [sender, receiver] = runtime::make_bounded_queue<OutboundItem>(slots == 0 ? 1 : static_cast<std::size_t>(slots));
  return {TerminalEgress{std::move(sender), budget}, OutboundReceiver(std::move(receiver), budget)};
}

std::pair<TerminalEgress, OutboundReceiver> make_unbudgeted_terminal_egress(std::size_t capacity) {
  auto [sender, receiver] = runtime::make_bounded_queue<OutboundItem>(capacity);
  return {TerminalEgress{std::move(sender), nullptr}, OutboundReceiver(std::move(receiver), nullptr)};
}

}  // namespace brellix::registry

// Terminal egress: the bounded outbound queue of one logged-in connection and
// the byte budget that every producer charges before it pushes. Any task may
// push into any terminal's egress and no push ever waits: a push over the
// budget, or one that finds no free slot, is refused at once and the item
// stays with the producer, who as a rule then raises the terminal's close
// signal (`signal_close`).
// Producers on any thread; one consumer, the connection's own session task,
// which holds the `OutboundReceiver` and gives the budget back as it takes
// items. The budget counters are atomics changed by compare-and-set loops;
// no lock of ours is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace brellix::registry {

// True while the terminal accepts output. Shared by the registry entry and
// every snapshot of it; written only under the registry lock, read anywhere.
// Compared by identity (the same object), never by value.
using OpenFlag = std::shared_ptr<std::atomic<bool>>;

// Sending true asks the terminal's session to close.
using CloseSignal = runtime::WatchSender<bool>;

using EncodedFrames = std::vector<protocol::SharedBytes>;
using WrittenReply = runtime::OneshotSender<std::monostate>;

struct FramesItem {
  EncodedFrames frames;
};

// Written only when `key` and `open_flag` are the receiving session's own and
// the flag is still true; the session then ends.
struct FramesThenCloseItem {
  SessionKey key;
  OpenFlag open_flag;
  EncodedFrames frames;
};

// The same identity test as FramesThenClose; a match goes on after writing.
struct AddressedFramesItem {
  SessionKey key;
  OpenFlag open_flag;
  EncodedFrames frames;
};

// Answered once everything queued before it has been written.
struct BarrierItem {
  std::optional<WrittenReply> reply;
};

// Answered once the socket has taken these frames.
struct FramesWithReceiptItem {
  std::optional<WrittenReply> reply;
  EncodedFrames frames;
};

using OutboundItem =
    std::variant<FramesItem, FramesThenCloseItem, AddressedFramesItem, BarrierItem, FramesWithReceiptItem>;

// 64 for the item plus, per frame, its length plus 32; saturates at 2^64 - 1.
std::uint64_t outbound_item_cost(const OutboundItem& item);

// `used`: bytes charged for items still queued; `limit`: fixed at creation.
struct ByteBudget {
  explicit ByteBudget(std::uint64_t budget_limit) : limit(budget_limit) {}
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t limit;

  // Charges `cost` unless that takes `used` strictly above the limit; an empty
  // budget admits any cost.
  bool try_charge(std::uint64_t cost);
  // Subtracts `cost`, stopping at 0.
  void give_back(std::uint64_t cost);
};

std::shared_ptr<ByteBudget> new_byte_budget(std::uint64_t limit);

enum class PushOutcome : std::uint8_t { Queued, Full, Closed };

std::string_view describe(PushOutcome outcome);

// The handle through which a terminal is reached; copies share the queue and
// the budget. Without a budget pushes are never refused for bytes.
struct TerminalEgress {
  mutable runtime::BoundedSender<OutboundItem> queue;
  std::shared_ptr<ByteBudget> budget;
};

// One reserved slot of a terminal's queue, with its own queue handle.
class OutboundPermit {
 public:
  OutboundPermit(runtime::SlotPermit<OutboundItem> slot, runtime::BoundedSender<OutboundItem> queue,
                 std::shared_ptr<ByteBudget> budget)
      : slot_(std::move(slot)), queue_(std::move(queue)), budget_(std::move(budget)) {}
  OutboundPermit(OutboundPermit&&) noexcept = default;
  OutboundPermit& operator=(OutboundPermit&&) noexcept = default;

 private:
  friend void push_outbound_unbudgeted(OutboundPermit permit, OutboundItem item);
  runtime::SlotPermit<OutboundItem> slot_;
  runtime::BoundedSender<OutboundItem> queue_;
  std::shared_ptr<ByteBudget> budget_;
};

// Ordinary traffic. On Full or Closed the item is left with the caller.
PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item);

// As push_outbound; a FramesItem may instead be handed straight to the
// terminal's writer when it waits idle with nothing queued (a plain TCP
// session then writes it to its socket on this thread, at once). Queued
// either way; Full and Closed leave the item with the caller.
PushOutcome push_outbound_direct(const TerminalEgress& egress, OutboundItem&& item);

// One slot without waiting and without charging: Full or Closed otherwise.
std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress);

// Waits for a slot; Closed once the receiving end is gone.
runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress);

// Sends through the reserved slot; charges the budget without a limit test.
// Cannot fail (an item for a session that has already ended is dropped).
void push_outbound_unbudgeted(OutboundPermit permit, OutboundItem item);

// Sends true on the close signal when somebody is listening; never waits.
void signal_close(const CloseSignal& close_signal);

// The session engine's end of the queue; every receive gives the item's cost
// back to the budget.
class OutboundReceiver {
 public:
  OutboundReceiver(runtime::QueueReceiver<OutboundItem> queue, std::shared_ptr<ByteBudget> budget)
      : queue_(std::move(queue)), budget_(std::move(budget)) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept = default;

  // Closed once the queue is closed (or every sender gone) and empty.
  runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> receive();
  // Also Empty when nothing is queued yet.
  std::expected<OutboundItem, runtime::QueueError> try_receive();
  // For plain threads only.
  std::expected<OutboundItem, runtime::QueueError> blocking_receive();

  // Refuses later pushes; what is queued can still be received.
  void close() { queue_.close(); }
  std::size_t size() const { return queue_.size(); }
  const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

 private:
  std::expected<OutboundItem, runtime::QueueError> released(std::expected<OutboundItem, runtime::QueueError> item);

  runtime::QueueReceiver<OutboundItem> queue_;
  std::shared_ptr<ByteBudget> budget_;
};

// The egress of a new session from its outbound byte limit L: a budget of L
// and floor(L / 64) slots, at least one.
std::pair<TerminalEgress, OutboundReceiver> make_terminal_egress(std::uint64_t byte_limit);

// An egress without a budget (the console user's terminal, tests).
std::pair<TerminalEgress, OutboundReceiver> make_unbudgeted_terminal_egress(std::size_t capacity);

}  // namespace brellix::registry

// Terminal egress: the bounded outbound queue of one logged-in connection and
// the byte budget that every producer charges before it pushes. Any task may
// push into any terminal's egress and no push ever waits: a push over the
// budget, or one that finds no free slot, is refused at once and the item
// stays with the producer, who as a rule then raises the terminal's close
// signal (`signal_close`).
// Producers on any thread; one consumer, the terminal's own session task (or
// the console's drain), which holds the `OutboundReceiver` and gives the
// budget back as it takes items. The budget counters are atomics changed by
// compare-and-set loops; no lock of ours is taken.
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

enum class PushOutcome : std::uint8_t { Queued, Full, Closed };

std::string_view describe(PushOutcome outcome);

// The handle through which a terminal is reached; copies share the queue and
// the budget. Without a budget pushes are never refused for bytes.
struct TerminalEgress {
  mutable runtime::BoundedSender<OutboundItem> queue;
  std::shared_ptr<ByteBudget> budget;
};

struct PushOptions;

// One reserved slot of a terminal's queue (try_reserve_outbound,
// reserve_outbound_slot), used up by the push that names it; dropped unused,
// it gives the slot back.
class OutboundPermit {
 public:
  explicit OutboundPermit(runtime::SlotPermit<OutboundItem> slot) : slot_(std::move(slot)) {}
  OutboundPermit(OutboundPermit&&) noexcept = default;
  OutboundPermit& operator=(OutboundPermit&&) noexcept = default;

 private:
  friend PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item, PushOptions options);
  runtime::SlotPermit<OutboundItem> slot_;
};

// What a push may do beyond the ordinary rule.
struct PushOptions {
  // A slot reserved before on the same terminal. The item goes through it,
  // charged without the limit test, and is never refused: for what must
  // reach a terminal whose budget is spent (kill, nuke and ghost notices,
  // the barrier a background task waits behind, link browse replies).
  std::optional<OutboundPermit> reserved;
  // A frames item may be kept back in the calling thread's output batch, or
  // handed straight to the terminal's writer when it waits idle with nothing
  // queued (a plain TCP session then writes it to its socket on this
  // thread, at once). Private messages ask for it.
  bool direct = false;
};

// The one push into a terminal's queue; never waits. The item's cost is
// charged against the budget unless `used` is 0 (an empty budget admits any
// item); over the limit, or with no free slot, the answer is Full, and
// Closed once the receiving end is gone: either way the item is left with
// the caller and nothing stays charged. An egress without a budget is never
// refused for bytes. With a reserved slot the answer is always Queued (an
// item for a session that has already ended is dropped).
PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item, PushOptions options = {});

// One slot without waiting and without charging: Full or Closed otherwise.
std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress);

// Waits for a slot; Closed once the receiving end is gone.
runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress);

// Sends true on the close signal when somebody is listening; never waits.
void signal_close(const CloseSignal& close_signal);

// The terminal's end of the queue: the session engine's, the console
// drain's, or a test's. Every receive gives the item's cost back to the
// budget; an item taken through `source()` is given back by `release`.
// One task or thread receives.
class OutboundReceiver {
 public:
  // `budget` (may be null) lives as long as the queue's state: both are
  // parts of the terminal's one block (make_terminal_egress).
  OutboundReceiver(runtime::QueueReceiver<OutboundItem> queue, ByteBudget* budget)
      : queue_(std::move(queue)), budget_(budget) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept = default;

  // Closed once the queue is closed (or every sender gone) and empty.
  runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> receive();
  // Also Empty when nothing is queued yet.
  std::expected<OutboundItem, runtime::QueueError> try_receive();

  // A select source over the queue; its items still count against the
  // budget until passed to `release`.
  using Source = runtime::QueueReceiver<OutboundItem>::Source;
  Source source() { return queue_.source(); }
  void release(const OutboundItem& item) const;

  // Refuses later pushes; what is queued can still be received.
  void close() { queue_.close(); }
  // Closes the queue and drops what it still holds, giving its cost back, so
  // that a terminal whose session has ended refuses pushes as closed.
  void close_and_drop();
  std::size_t size() const { return queue_.size(); }
  ByteBudget* budget() const { return budget_; }

  // The hand-over of `push_outbound`'s direct option (runtime/queue.h).
  void set_direct_sink(runtime::DirectSink<OutboundItem>* sink) { queue_.set_direct_sink(sink); }
  void set_idle(bool idle) { queue_.set_idle(idle); }

 private:
  std::expected<OutboundItem, runtime::QueueError> released(std::expected<OutboundItem, runtime::QueueError> item);

  runtime::QueueReceiver<OutboundItem> queue_;
  ByteBudget* budget_;
};

// What one terminal is made of: the egress producers push into, the
// receiving end, and the close signal with its receiver. The queue, the
// budget and the close signal's state are one block with one count, made
// together and living until the last handle of any of them is gone (each
// part keeps its own sender and receiver counts, so sharing the block
// changes no ending).
struct TerminalEnds {
  TerminalEgress egress;
  OutboundReceiver receiver;
  CloseSignal close_signal;
  runtime::WatchReceiver<bool> close_receiver;
};

// A client session's terminal from its outbound byte limit L: a budget of L
// and floor(L / 64) slots, at least one.
TerminalEnds make_terminal_egress(std::uint64_t byte_limit);

// A terminal of `slots` slots (at least one) without a budget: the console
// user's.
TerminalEnds make_unbudgeted_terminal_egress(std::size_t slots);

}  // namespace brellix::registry

// Terminal egress: the bounded outbound queue of one terminal (a logged-in
// connection or the console user), the byte budget that every producer
// charges before it pushes, and the calling thread's output batch. Every
// frame for a terminal goes through `push_outbound`, and every push meets
// the one budget rule (`ByteBudget::try_charge`); what differs between
// producers is data: the item's `OutboundClass` and, for what must never be
// refused, a slot reserved before. No push ever waits: a push over the
// budget, or one that finds no free slot, is refused at once and the item
// stays with the producer, who as a rule then raises the terminal's close
// signal (`signal_close`).
// Producers on any thread; one consumer, the terminal's own session task (or
// the console's drain), which holds the `OutboundReceiver`: every item it
// takes, by any of its calls, gives its cost back to the budget. The budget
// counters are atomics changed by compare-and-set loops; no lock of ours is
// taken. The output batch is the calling thread's own (thread-local).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/frame_list.h"
#include "registry/session_key.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/watch.h"

namespace brellix::registry {

// True while the terminal accepts output. One per terminal, in its block
// beside its budget (TerminalEgress::open_flag), so every handle of the
// terminal reaches the same flag; written only under the registry lock
// (TerminalEgress::mark_open), read anywhere. Set by the terminal's one
// commit (a session commits once; a console rename makes a new terminal)
// and cleared by its withdrawal, never set again. Compared by identity (the
// same object), never by value.
using OpenFlag = std::shared_ptr<std::atomic<bool>>;

// Sending true asks the terminal's session to close.
using CloseSignal = runtime::WatchSender<bool>;

using EncodedFrames = FrameList;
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

// What an item is to the budget rule and to the writer.
enum class OutboundClass : std::uint8_t {
  // Charged; refused when it would take the budget over its limit.
  Ordinary,
  // A message between users: charged as Ordinary, and may be kept back in
  // the calling thread's output batch or handed straight to the terminal's
  // writer when it waits idle with nothing queued (a plain TCP session then
  // writes it to its socket on this thread, at once).
  Message,
  // What must reach a terminal whose budget is spent: kill, nuke and ghost
  // notices, the barrier a background task waits behind, link browse
  // replies, the rest of a direct write. Charged without the limit test;
  // sent through a slot reserved before, it is never refused.
  Notice,
};

// A budget without a byte limit (the console user's): never refuses.
inline constexpr std::uint64_t kNoByteLimit = ~std::uint64_t{0};

// `used`: bytes charged for items still queued; `limit`: fixed at creation.
// `open` is the terminal's open flag (see OpenFlag), false until the
// terminal's commit.
struct ByteBudget {
  explicit ByteBudget(std::uint64_t budget_limit) : limit(budget_limit) {}
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t limit;
  std::atomic<bool> open{false};

  // The one rule: charges `cost` unless that takes `used` strictly above the
  // limit, and always for an empty budget or a Notice. Sums saturate at
  // 2^64 - 1, so a budget of kNoByteLimit admits everything.
  bool try_charge(std::uint64_t cost, OutboundClass item_class = OutboundClass::Ordinary);
  // Subtracts `cost`, stopping at 0.
  void give_back(std::uint64_t cost);
};

enum class PushOutcome : std::uint8_t { Queued, Full, Closed };

struct TerminalBlock;

// The block of the terminal queue whose state is `queue` (null: none), and
// the budget in it. Every terminal's queue is made in a TerminalBlock (see
// make_terminal_egress_in), so its handles find the rest of the terminal
// from the state's address and need not keep it.
inline TerminalBlock* terminal_block_of(const runtime::detail::QueueState<OutboundItem>* queue);
inline ByteBudget* budget_in_block(const runtime::detail::QueueState<OutboundItem>* queue);

// The handle through which a terminal is reached; copies share the queue and
// the budget. The queue's state begins the terminal's block
// (make_terminal_egress), which holds the budget, the open flag and the close
// signal's state: the queue handle keeps the block and finds them. Every
// terminal state and every snapshot holds one.
struct TerminalEgress {
  mutable runtime::BoundedSender<OutboundItem> queue;
  // Never null while the egress has a queue.
  ByteBudget* budget() const { return budget_in_block(queue.state()); }
  // The terminal's open flag; holding it keeps the block. Null without a
  // queue. A queued item that carries the flag of its own terminal keeps the
  // block no longer than the queue's receiver: a receiver that goes drops
  // what is still queued.
  OpenFlag open_flag() const;
  bool is_open() const;
  // Sets the open flag; under the registry lock (the commit, and a
  // terminal's withdrawal).
  void mark_open(bool open) const;
  // A new sender of the terminal's close signal. Without a queue, a signal
  // of its own that nobody receives.
  CloseSignal close_signal() const;
};

// One reserved slot of a terminal's queue (try_reserve_outbound,
// reserve_outbound_slot), used up by the push that names it; dropped unused,
// it gives the slot back.
class OutboundPermit {
 public:
  explicit OutboundPermit(runtime::SlotPermit<OutboundItem> slot) : slot_(std::move(slot)) {}
  OutboundPermit(OutboundPermit&&) noexcept = default;
  OutboundPermit& operator=(OutboundPermit&&) noexcept = default;

 private:
  friend PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item, OutboundClass item_class,
                                   std::optional<OutboundPermit> slot);
  runtime::SlotPermit<OutboundItem> slot_;
};

// The one push into a terminal's queue; never waits. The item's cost is
// charged by the budget rule for its class; refused by it, or with no free
// slot, the answer is Full, and Closed once the receiving end is gone:
// either way the item is left with the caller and nothing stays charged.
// Through a reserved `slot` (of the same terminal) there is never a slot to
// wait for; a Notice so sent is always Queued (an item for a session that
// has already ended is dropped). A Message handed straight to an idle
// writer is not charged: nothing of it waits in the queue, which is what
// the budget bounds.
PushOutcome push_outbound(const TerminalEgress& egress, OutboundItem&& item,
                          OutboundClass item_class = OutboundClass::Ordinary,
                          std::optional<OutboundPermit> slot = std::nullopt);

// One slot without waiting and without charging: Full or Closed otherwise.
std::expected<OutboundPermit, PushOutcome> try_reserve_outbound(const TerminalEgress& egress);

// Waits for a slot; Closed once the receiving end is gone.
runtime::Awaitable<std::expected<OutboundPermit, PushOutcome>> reserve_outbound_slot(TerminalEgress egress);

// Sends true on the close signal when somebody is listening; never waits.
void signal_close(const CloseSignal& close_signal);

// The terminal's end of the queue: the session engine's, the console
// drain's, or a test's. Every item taken, by `receive`, `try_receive`,
// `try_receive_into` or through `source()`, gives its cost back to the
// budget as it is taken.
// One task or thread receives.
class OutboundReceiver {
 public:
  // `queue`'s state is a part of the terminal's one block, with its budget
  // (make_terminal_egress).
  explicit OutboundReceiver(runtime::QueueReceiver<OutboundItem> queue) : queue_(std::move(queue)) {}
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept = default;

  // Closed once the queue is closed (or every sender gone) and empty.
  runtime::Awaitable<std::expected<OutboundItem, runtime::QueueError>> receive();
  // Also Empty when nothing is queued yet.
  std::expected<OutboundItem, runtime::QueueError> try_receive();
  // As `try_receive`, moving the item to the end of `into`.
  std::expected<void, runtime::QueueError> try_receive_into(std::vector<OutboundItem>& into);

  // A select source over the queue (runtime/select.h).
  class Source {
   public:
    explicit Source(runtime::QueueReceiver<OutboundItem>::Source queue) : queue_(std::move(queue)) {}
    std::optional<std::expected<OutboundItem, runtime::QueueError>> try_take();
    void arm(const runtime::Waker& waker) { queue_.arm(waker); }
    void disarm() { queue_.disarm(); }

   private:
    runtime::QueueReceiver<OutboundItem>::Source queue_;
  };
  Source source() { return Source(queue_.source()); }

  // Takes over `sender`, a sender of this terminal's queue, for as long as
  // the receiver lives (runtime::QueueReceiver::keep_sender).
  void keep_sender(runtime::BoundedSender<OutboundItem>&& sender) { queue_.keep_sender(std::move(sender)); }
  // A new egress of this terminal: a sender of its queue, with its budget.
  TerminalEgress egress() const { return TerminalEgress{queue_.sender()}; }

  // Refuses later pushes; what is queued can still be received.
  void close() { queue_.close(); }
  // Closes the queue and drops what it still holds, giving its cost back, so
  // that a terminal whose session has ended refuses pushes as closed.
  void close_and_drop();
  std::size_t size() const { return queue_.size(); }
  ByteBudget* budget() const { return budget_in_block(queue_.state()); }

  // The hand-over of a Message push (runtime/queue.h).
  void set_direct_sink(runtime::DirectSink<OutboundItem>* sink) { queue_.set_direct_sink(sink); }
  void set_idle(bool idle) { queue_.set_idle(idle); }

 private:
  // Gives the taken item's cost back to the budget.
  void release(const OutboundItem& item);

  runtime::QueueReceiver<OutboundItem> queue_;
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
  runtime::SoleWatchReceiver<bool> close_receiver;
};

// The size of a terminal: its budget's byte limit and its queue's slots.
struct OutboundLimits {
  // A client session's from its outbound byte limit L: a budget of L and
  // floor(L / 64) slots, at least one.
  OutboundLimits(std::uint64_t byte_limit)  // NOLINT: a byte limit reads as the terminal it sizes
      : bytes(byte_limit), slots(static_cast<std::size_t>(byte_limit / 64)) {}
  // The console user's: `slots` slots (at least one) and no byte limit.
  static OutboundLimits without_byte_limit(std::size_t slots) {
    OutboundLimits limits(kNoByteLimit);
    limits.slots = slots;
    return limits;
  }

  std::uint64_t bytes;
  std::size_t slots;
};

TerminalEnds make_terminal_egress(OutboundLimits limits);

// What one terminal's ends share: its queue's state, its close signal's
// state and its byte budget. make_terminal_egress makes one in a block of its
// own; an owner that keeps other parts for as long as the terminal lives may
// make it in one block with them and hand over a handle into that block
// (one allocation and one count for all of them).
struct TerminalBlock {
  explicit TerminalBlock(OutboundLimits limits)
      : queue(limits.slots == 0 ? 1 : limits.slots), close(false), budget(limits.bytes) {}
  runtime::detail::QueueState<OutboundItem> queue;
  runtime::detail::WatchState<bool> close;
  ByteBudget budget;
};

inline TerminalBlock* terminal_block_of(const runtime::detail::QueueState<OutboundItem>* queue) {
  static_assert(std::is_standard_layout_v<TerminalBlock> && offsetof(TerminalBlock, queue) == 0);
  // The queue begins its block, which is never const.
  return const_cast<TerminalBlock*>(reinterpret_cast<const TerminalBlock*>(queue));
}

inline ByteBudget* budget_in_block(const runtime::detail::QueueState<OutboundItem>* queue) {
  if (queue == nullptr) return nullptr;
  return &terminal_block_of(queue)->budget;
}

inline bool TerminalEgress::is_open() const {
  const ByteBudget* const terminal = budget();
  return terminal && terminal->open.load(std::memory_order_acquire);
}

// The ends of the terminal whose shared state is `block` (not yet used by
// any other ends), as make_terminal_egress pairs them.
TerminalEnds make_terminal_egress_in(std::shared_ptr<TerminalBlock> block);

// ---- the output batch ----
//
// The Message items that a session pushes to other terminals while it takes
// the frames of one read are kept back and written when the batch ends, so
// that what one read brings for one terminal (two private messages to the
// same user, say) goes to that terminal in one push: one write to an idle
// reader's socket instead of one per frame, or one queued item and one wake
// of a busy reader's session instead of one per frame. Every other push to a
// terminal first writes what the batch holds for it, so each terminal gets
// its items in the order in which they were pushed.
//
// A kept item has met the budget rule as any push does (it is charged while
// kept); an item the budget refuses first writes what is kept for that
// terminal and then takes the ordinary path, so a full budget is refused
// exactly as without the batch. Only the scheduler's worker threads open a
// batch; elsewhere nothing is kept back. A batch whose opener is suspended
// before it ends is ended by a job posted to the thread's worker context
// when the first item is kept back, so no item waits beyond the handler that
// pushed it.

// The most frames one written item carries; a direct write takes no more
// (session/direct_writer.cpp).
inline constexpr std::size_t kMaxBatchedFrames = 8;

// Opens the calling thread's batch; nothing off the worker threads.
void open_output_batch();
// Writes what the batch holds, in order per terminal, and closes it.
void end_output_batch();

}  // namespace brellix::registry

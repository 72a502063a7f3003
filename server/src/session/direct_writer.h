// Direct writer: a plain TCP session's end of its outbound queue's hand-over.
// While the session waits with nothing in hand and nothing is queued for it,
// a producer on any thread writes a frames item straight to the socket with
// one non-blocking send, instead of queueing it and waking the session's
// worker, which would then write the same bytes. Anything that does not go
// out whole and at once keeps the queued path: a send that would wait (a
// slow reader) leaves the item with the producer, which queues it; a send
// that takes only part leaves the rest here and a marker on the queue, and
// the session writes the rest before anything else of its own.
//
// Threads: `take_direct` runs on a producer's thread under the queue's lock,
// only while the session has said it is idle (see
// runtime::QueueReceiver::set_idle); every other member is the session's,
// called while it is not idle. The queue's lock orders the two sides, so the
// state here needs no lock of its own, and exactly one writer touches the
// socket at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "protocol/shared_bytes.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "runtime/queue.h"

namespace brellix::session {

struct SessionServices;

// What the last whole frame written directly was, for the session-end line.
struct DirectlySent {
  std::uint16_t message_type = 0;
  std::uint64_t payload_bytes = 0;
  runtime::SteadyTime at{};
};

class DirectWriter final : public runtime::DirectSink<registry::OutboundItem> {
 public:
  // The most frames one gathered send carries.
  static constexpr std::size_t kMaxGatheredFrames = 64;

  // Made only in the room its session's block keeps for it
  // (ClientSessionContext::direct_writer_room), where it finds the session's
  // services (their clock and sent byte counter, which may be absent) and
  // the terminal's budget. `socket` stays open, and those parts live, for
  // as long as the writer is the queue's sink: the session's context owns
  // them and outlives its engine, which owns the writer.
  explicit DirectWriter(int socket) : socket_(socket) {}

  // A frames item whose every frame fits the client's payload limit, sent
  // whole or in part; everything else is refused and left as it was.
  runtime::DirectTake take_direct(registry::OutboundItem& item) override;

  // Session side, while not idle.
  // The frames of `items` (frames items only) in one non-blocking send,
  // gathered without a copy: Taken when all went out, TakenWithRest when a
  // part did (the rest is kept, see take_rest), Refused when none did or a
  // frame needs the frame writer. No marker is queued.
  runtime::DirectTake send_gathered(std::span<const registry::OutboundItem> items);
  // The payload limit of the frame writer (larger frames take its filter).
  void set_payload_limit(std::size_t limit) { payload_limit_ = static_cast<std::uint32_t>(limit); }
  bool has_rest() const { return rest_ != nullptr; }
  // The bytes of a send that went out in part; written before anything else.
  std::optional<protocol::SharedBytes> take_rest();
  // The last frame written directly since the previous call, if any.
  std::optional<DirectlySent> take_last_sent();

 private:
  // Every plain session keeps its writer for as long as it lives: the small
  // fields share words, the services and the budget are found in the
  // session's block rather than kept, the last frame sent is kept field by
  // field rather than in an optional of its own (a payload's length fits
  // four bytes), and the rare rest of a send that went out in part takes a
  // block of its own.
  // One gathered send of `frames`; see send_gathered.
  runtime::DirectTake send_frames(std::span<const protocol::SharedBytes* const> frames);

  // The session's, in the block the writer is made in (see session/runner.cpp).
  const SessionServices& services() const;
  registry::ByteBudget& budget() const;

  const int socket_;
  std::uint32_t payload_limit_ = 0;
  std::unique_ptr<protocol::SharedBytes> rest_;
  std::uint16_t last_sent_type_ = 0;
  bool has_last_sent_ = false;
  std::uint32_t last_sent_payload_bytes_ = 0;
  runtime::SteadyTime last_sent_at_{};
};

}  // namespace brellix::session

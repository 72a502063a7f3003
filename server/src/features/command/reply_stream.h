// Reply streams: a bounded queue of encoded frames whose receiving end a
// command hands back to the executor, which forwards what arrives to the
// requester's terminal. The stream ends when every sending end is gone.
//
// Two ways in. A producer that streams (the share query task) takes the
// stream's own sender (`into_sender`) and awaits room on it, so a burst of
// results never loses a frame, least of all the end frame the client waits
// for. A reply filled at once, never beyond its capacity, uses the
// non-blocking `put`.
// Senders are safe on any thread; the stream belongs to one forwarding task.
#pragma once

#include <cstddef>
#include <utility>

#include "protocol/shared_bytes.h"
#include "runtime/queue.h"

namespace brellix::features {

inline constexpr std::size_t kShareQueryStreamCapacity = 64;
inline constexpr std::size_t kNoticeStreamCapacity = 2;
inline constexpr std::size_t kSingleFrameStreamCapacity = 1;

using ReplyStream = runtime::QueueReceiver<protocol::SharedBytes>;

class ReplySender {
 public:
  explicit ReplySender(runtime::BoundedSender<protocol::SharedBytes> sender) : sender_(std::move(sender)) {}

  // Queues without waiting; false (and the frame dropped) when the stream is
  // full or closed.
  bool put(protocol::SharedBytes frame) { return sender_.try_send(std::move(frame)).has_value(); }

  // The stream's own sender, for a producer that queues into it directly.
  runtime::BoundedSender<protocol::SharedBytes> into_sender() && { return std::move(sender_); }

 private:
  runtime::BoundedSender<protocol::SharedBytes> sender_;
};

inline std::pair<ReplySender, ReplyStream> make_reply_stream(std::size_t capacity) {
  auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(capacity);
  return {ReplySender(std::move(sender)), std::move(receiver)};
}

}  // namespace brellix::features

// Batches of encoded frames through reply streams and result queues: a
// producer queues what it has made in one go, a forwarder moves what is
// already waiting in one go, so that a page of search results costs one
// hand-over (and one wake of the receiving task), not one per frame.
// Used by the search path (the query task, its forwarders, the share step).
// The queues are safe on any thread; each call serves one task.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "protocol/shared_bytes.h"
#include "runtime/queue.h"
#include "runtime/select.h"

namespace brellix::features {

// Room for a page of a hundred search results and its end frame, so that a
// common search goes over in one hand-over and leaves in one write.
inline constexpr std::size_t kSearchPageStreamCapacity = 128;

// A local requester's search results travel up to this many to an item (one
// shared chunk of encoded frames). Its search streams keep the capacity
// above: results of linked servers join the same streams one to an item and
// are offered without waiting, so a smaller stream would drop them sooner
// behind a slow reader. The search's own result cap bounds what waits.
inline constexpr std::size_t kSearchResultsPerChunk = 16;

// Queues `frames` in order: all that fit at once, the rest as room appears.
// Answers how many were queued; fewer than all once the receiving side is
// gone (the rest are left where they are).
// kept alive by: the caller, which owns the sender and the frames and awaits this call
inline runtime::Awaitable<std::size_t> send_in_order(runtime::BoundedSender<protocol::SharedBytes>& sender,
                                                     std::span<protocol::SharedBytes> frames) {
  std::size_t queued = 0;
  while (queued < frames.size()) {
    auto taken = sender.try_send_some(frames.subspan(queued));
    if (!taken) break;
    queued += *taken;
    if (queued == frames.size()) break;
    auto permit = co_await sender.reserve();
    if (!permit) break;
    std::move(*permit).send(std::move(frames[queued++]));
  }
  co_return queued;
}

// Moves the frames already waiting in `stream` to the end of `batch`
// without waiting; true when the stream has ended.
inline bool take_waiting(runtime::QueueReceiver<protocol::SharedBytes>& stream,
                         std::vector<protocol::SharedBytes>& batch) {
  for (;;) {
    auto more = stream.try_receive();
    if (!more) return more.error() == runtime::QueueError::Closed;
    batch.push_back(std::move(*more));
  }
}

}  // namespace brellix::features

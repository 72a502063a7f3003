// The local search and browse task: answers one search (200) or browse (211)
// from this server's share store and streams the answer into the request's
// result queue, one encoded frame per item (a QEB hash line travels in the same
// item as its 201), ending with exactly one search end (202) or browse end
// (213). The task never writes to a socket; whoever holds the receiving end
// forwards the frames.
//
// One task per request on the asynchronous runtime. A search's first page
// that the word index narrows is read on the requester's own worker within a
// short time budget; every other share-store query, and a page past the
// budget, runs on the blocking pool. Back-pressure comes only from the result
// queue: the task holds at most one slot, and checks the holder's (or the
// browsed user's) session under the registry mutex while holding it, so an
// item is never queued for a terminal that left before the check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/search/holder_resolution.h"
#include "protocol/frame.h"
#include "protocol/share_request.h"
#include "registry/session_key.h"
#include "runtime/queue.h"
#include "runtime/select.h"
#include "settings/store/settings_control.h"
#include "protocol/text_payload.h"

namespace brellix::observability {
struct ActivityCounters;
}

namespace brellix::features {

using ResultQueueSender = runtime::BoundedSender<protocol::SharedBytes>;

inline constexpr std::size_t kSearchResultQueueCapacity = 64;

// What the requester's own session tells about it; data port 0 means it
// cannot accept incoming connections.
struct RequesterFacts {
  std::uint16_t data_port = 0;
  std::optional<std::uint32_t> address;
  bool qeb_hash = false;
};

// Records "search.completed" or "browse.completed" with the result count;
// false when the operation log refused it.
using ShareQueryEventRecorder = std::function<bool(std::string_view event, std::uint64_t result_count)>;

// A search's first trip (its terms expanded, the watermark and the first
// page) as read in the requester's frame, for the task that goes on with it.
struct SearchFirstTrip;

// The request as the query reads it, before it has a result queue.
struct ShareQueryAsk {
  explicit ShareQueryAsk(HolderSources holder_sources) : sources(std::move(holder_sources)) {}

  settings::SearchLimits limits;
  ShareQueryEventRecorder record_event;  // empty: the request is not logged
  registry::UserLevel requester_level = 0;
  std::string requester_name;
  RequesterFacts facts;
  protocol::ShareRequest request;
  protocol::Message message;
  HolderSources sources;
  // None for a requester that is not a local session (linked or guild).
  std::optional<registry::SessionKey> requester_key;
  std::uint64_t max_payload = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // A search's results may travel several to an item (encoded together, in
  // order): only for a local requester's own stream, whose reader writes the
  // bytes as they come. Every other reader takes one result per item.
  bool chunked_results = false;
  // When set, the stream's last frame is an end frame whatever happens:
  // a run that queues no end frame of its own (the requester left before
  // it, a failed read) queues this one after its results, while the
  // reader takes it. Only for a stream read by the requester's session.
  std::optional<protocol::SharedBytes> closing_end;
  std::shared_ptr<observability::ActivityCounters> counters;
  // Set by `answer_local_search_now` for a search it handed on: the task
  // starts from it instead of reading its first trip again.
  std::shared_ptr<SearchFirstTrip> first_trip;
};

// The request record, moved into the task.
struct LocalShareQuery : ShareQueryAsk {
  LocalShareQuery(HolderSources holder_sources, ResultQueueSender result_sender)
      : ShareQueryAsk(std::move(holder_sources)), results(std::move(result_sender)) {}
  LocalShareQuery(ShareQueryAsk ask, ResultQueueSender result_sender)
      : ShareQueryAsk(std::move(ask)), results(std::move(result_sender)) {}

  ResultQueueSender results;
};

// The figures of one finished run (for tests and the benchmark).
struct ShareQueryReport {
  std::uint64_t delivered = 0;
  bool end_frame_queued = false;  // the task's own end frame
  bool closing_end_queued = false;  // the query's closing frame in its place
};

runtime::Awaitable<ShareQueryReport> run_local_share_query(LocalShareQuery query);

// A local requester's search answered in the caller's frame, with no task
// and no result queue, when it needs no wait: its keyword terms expanded and
// its first page read here within the worker's budget, every holder known
// without a suspension, and no page beyond the first. Its frames are those
// `run_local_share_query` would queue, in the same order (results, then the
// search end, 202); the search's completion is recorded as there. Nothing
// for a request that must wait (a browse, a pooled read, a page past the
// budget, a holder among several terminals, a second page): `ask` then
// keeps what was read in `first_trip`, for the task that goes on with it.
std::optional<std::vector<protocol::SharedBytes>> answer_local_search_now(ShareQueryAsk& ask);

// Waits for a slot, then queues the end frame only while the requester (when
// it is a local session) is still logged in under the same key.
// kept alive by: the caller, which owns the channel end and awaits this call; the query task, which holds the registry and awaits this call
runtime::Awaitable<bool> send_final_result_frame(ResultQueueSender& results, registry::SessionRegistry& registry,
                                                 std::optional<registry::SessionKey> requester_key,
                                                 protocol::SharedBytes frame);

// A terminal that is registered under exactly this key and not closing.
bool is_session_live(registry::SessionRegistry& registry, const registry::SessionKey& key);

// The 32-bit address field of the wire protocol: a.b.c.d as
// a + 256b + 65536c + 16777216d; none for an IPv6 peer.
std::optional<std::uint32_t> wire_ipv4(const registry::PeerAddress& address);

// Both sides firewalled: the requester and the holder each have a known,
// non-zero address and data port 0, so neither can reach the other.
bool both_firewalled(const RequesterFacts& requester, std::uint16_t holder_data_port,
                     const std::optional<std::uint32_t>& holder_address);

}  // namespace brellix::features

// Browses of users who live on a guild peer, for local requesters: the browse
// goes to the user's peer, and one relay task per browse puts the entries the
// peer sends back (212, up to the browse limit, waiting for room) into the
// browse's result stream and ends it with a browse end (213) once the peer is
// done, its answers stopped, or the 90 s window has passed. The stream is the
// requester's reply, so entries and end reach the client in order.
//
// Exactly one end frame: the pending guild browse table holds each browse
// from its request until it ends; only whoever removes the entry sends the
// 213. The table's mutex is held for the insert and that removal only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "features/command/brokering_context.h"
#include "features/search/linked_browse.h"
#include "features/search/share_query.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"
#include "protocol/text_payload.h"

namespace brellix::features {

inline constexpr std::chrono::seconds kGuildBrowseWindow{90};
inline constexpr std::size_t kGuildBrowseStreamCapacity = 64;

class PendingGuildBrowses {
 public:
  void insert(const GuildRequest& request);
  // True when this call removed the entry (and so owes the end frame).
  bool remove(const GuildRequest& request);

 private:
  mutable std::mutex mutex_;
  std::set<GuildRequest> entries_;
};

// The inputs of one relay task.
struct GuildBrowseRelay {
  ResultQueueSender results;  // the requester's result stream
  std::uint64_t max_payload = 0;
  std::string browsed_nick;  // as the requester wrote it
  GuildRequest request;
  runtime::QueueReceiver<GuildQueryEvent> events;
  runtime::SteadyTime deadline;
  std::weak_ptr<GuildPort> guild;
  std::shared_ptr<PendingGuildBrowses> table;
  std::uint32_t max_entries = 0xFFFFFFFFu;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool show_addresses = false;
  runtime::Clock* clock = nullptr;
};

runtime::Awaitable<void> run_guild_browse_relay_task(GuildBrowseRelay relay);

// A browse of a user who is neither here nor on a linked server. Not handled
// when no guild peer reaches the user (the caller answers as for a user who
// is not online) or the requester is gone; handled, always with the stream
// that carries the answer. A browse the peer cannot be asked for is
// answered at once with "target 0". The relay task is spawned into `tasks`.
LinkedBrowseForward forward_guild_browse(const BrokeringContext& context, const LinkedBrowseRequest& request,
                                         const std::shared_ptr<PendingGuildBrowses>& table, runtime::Clock& clock,
                                         runtime::TaskSet& tasks);

}  // namespace brellix::features

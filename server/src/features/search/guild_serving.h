// Searches and browses that cross between the links and the guild:
// - a linked server's search served here while a guild peer offers
//   searching: local results, then the peers' results, all back as linked
//   search results (8018), closed with the linked search end (8019)
//   (`run_link_search_task`);
// - a linked server's browse of a user who lives on a guild peer: the peer's
//   entries and end delivered to the requester along its route
//   (`run_link_guild_browse_task`);
// - a guild peer's search and browse served here (`serve_guild_search`,
//   `serve_guild_browse`): local results, and for a search the linked
//   servers' results too, streamed into a 64-item queue that the guild
//   service reads; a browse of a linked server's user goes on over the link
//   under the forwarding name, its answers coming back through the relay
//   entry of the user egress.
// Every task lives for one request and ends on its own; queues the guild
// side reads are filled with backpressure.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "features/command/brokering_context.h"
#include "features/search/linked_serving.h"
#include "features/search/linked_share_query.h"
#include "registry/browse_responses.h"
#include "registry/remote_users.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "support/shared_handle.h"

namespace brellix::features {

// Requests served for the link side never wait longer than this.
inline constexpr std::chrono::seconds kLinkRelayWindowCap{60};
// Nor do they relay more guild results than this.
inline constexpr std::uint64_t kGuildResultCap = 1000;
inline constexpr std::size_t kGuildQueueCapacity = 64;

// A linked server's search, served here and at the guild peers.
struct LinkSearchTask {
  std::string requester;
  std::string query;  // UTF-8
  std::shared_ptr<LinkedServersPort> links;
  registry::OwningLink route;
  std::uint64_t max_payload = 8192;
  ResultQueueReceiver local;
  support::SharedHandle<GuildPort> guild;
  std::uint32_t max_guild_results = 0;
  bool show_addresses = false;
  runtime::Clock* clock = nullptr;
  std::chrono::nanoseconds window = kLinkRelayWindowCap;
};
runtime::Awaitable<void> run_link_search_task(LinkSearchTask task);

// A linked server's browse of a user of a guild peer.
struct LinkGuildBrowseTask {
  std::string requester{};
  registry::OwningLink route{};
  std::string browsed_nick{};  // as the requester wrote it
  GuildUser user{};
  std::shared_ptr<LinkedServersPort> links{};
  support::SharedHandle<GuildPort> guild;
  std::uint32_t max_entries = 0xFFFFFFFFu;
  bool show_addresses = false;
  runtime::Clock* clock = nullptr;
  std::chrono::nanoseconds window = kLinkRelayWindowCap;
};
runtime::Awaitable<void> run_link_guild_browse_task(LinkGuildBrowseTask task);

// A guild peer's search: the local phase, then, when its link part is set
// and room is left, the linked servers' results.
struct GuildSearchTask {
  ResultQueueReceiver local;
  runtime::BoundedSender<SearchRecord> results;  // read by the guild side
  std::uint32_t max_results = 0;
  struct LinkPart {
    std::string requester;  // the name the search goes to the links under
    std::string query_cp932;
    std::chrono::nanoseconds window{kLinkResponseWindow};
    std::shared_ptr<LinkedServersPort> links;
    std::shared_ptr<LinkedSearchTable> table;
    bool route_readiness = true;
  };
  std::optional<LinkPart> link;
  runtime::Clock* clock = nullptr;
};
runtime::Awaitable<void> run_guild_search_task(GuildSearchTask task);

// Removes the search of that key when it carries that request id; no end
// frame (a guild requester learns the end from its queue).
void forget_pending_search(LinkedSearchTable& table, const std::string& name_key, std::uint64_t request_id);

// What the guild side learns at the end of a browse: the browsed user's name
// and address value.
using GuildBrowseEnd = std::pair<std::string, std::uint32_t>;

// A guild peer's browse of a user connected here.
struct GuildLocalBrowseTask {
  ResultQueueReceiver local;
  runtime::BoundedSender<BrowseRecord> entries;
  runtime::OneshotSender<GuildBrowseEnd> end;
  GuildBrowseEnd prepared;
};
runtime::Awaitable<void> run_guild_local_browse_task(GuildLocalBrowseTask task);

// A guild peer's browse of a linked server's user, answered through the
// relay entry registered under `requester`.
struct GuildLinkedBrowseTask {
  BrokeringContext context;
  std::string requester;
  runtime::QueueReceiver<registry::BrowseResponseEntry> relayed;
  runtime::BoundedSender<BrowseRecord> entries;
  runtime::OneshotSender<GuildBrowseEnd> end;
  runtime::SteadyTime deadline;
  runtime::Clock* clock = nullptr;
};
runtime::Awaitable<void> run_guild_linked_browse_task(GuildLinkedBrowseTask task);

// Refusal codes of the guild request interface.
namespace guild_refusal {
inline constexpr std::uint8_t kInvalidSearch = 0;
inline constexpr std::uint8_t kTargetUnreachable = 1;
inline constexpr std::uint8_t kTargetIgnores = 2;
inline constexpr std::uint8_t kLookupFailed = 3;
inline constexpr std::uint8_t kRelayUnavailable = 4;
inline constexpr std::uint8_t kPaused = 5;
inline constexpr std::uint8_t kNotEncodable = 7;
}  // namespace guild_refusal

struct GuildShareRequest {
  std::string requester;
  std::string subject;  // the query of a search, the target of a browse
  std::optional<std::string> forwarding_name;  // none: nothing goes to links
  // When the guild side stops waiting; none: the 90 s window.
  std::optional<runtime::SteadyTime> deadline;
  // The results the peer asked for (searches only).
  std::uint32_t max_results = std::numeric_limits<std::uint32_t>::max();
};

using GuildSearchAnswer = std::expected<runtime::QueueReceiver<SearchRecord>, std::uint8_t>;
struct GuildBrowseStream {
  runtime::QueueReceiver<BrowseRecord> entries;
  runtime::OneshotReceiver<GuildBrowseEnd> end;  // dropped unused: no end
};
using GuildBrowseAnswer = std::expected<GuildBrowseStream, std::uint8_t>;

GuildSearchAnswer serve_guild_search(const LinkedServing& serving, GuildShareRequest request);
runtime::Awaitable<GuildBrowseAnswer> serve_guild_browse(LinkedServing serving, GuildShareRequest request);

}  // namespace brellix::features

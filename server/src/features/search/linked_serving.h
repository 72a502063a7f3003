// Searches (200) and browses (211) that linked servers ask of this server on
// behalf of their users: the checks of the request and of the requester, the
// refusals that still end the asking server's wait with a linked search end
// (8019), and the dispatch queue (64 items) whose single task streams the local
// answers back (8018 per result then 8019; 212 entries then the browse end
// (213) to the requester). Every hand-over to the dispatch queue tries once and
// never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "features/command/brokering_context.h"
#include "features/search/linked_share_query.h"
#include "registry/remote_users.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task_set.h"

namespace brellix::features {

inline constexpr std::size_t kDispatchQueueCapacity = 64;

struct StreamSearchResults {
  std::string requester;
  registry::OwningLink route;
  ResultQueueReceiver results;
};
struct FinishSearch {
  std::string requester;
  registry::OwningLink route;
};
struct StreamBrowseResults {
  std::string requester;
  registry::OwningLink route;
  std::string target;
  protocol::Message end;  // the browse end (213) prepared for the requester
  ResultQueueReceiver results;
};
struct DeliverToRequester {
  std::string requester;
  registry::OwningLink route;
  protocol::Message message;
};
using LinkedDispatchItem = std::variant<StreamSearchResults, FinishSearch, StreamBrowseResults, DeliverToRequester>;
using DispatchSender = runtime::BoundedSender<LinkedDispatchItem>;
using DispatchReceiver = runtime::QueueReceiver<LinkedDispatchItem>;

// A remote search refused for too few shared files.
struct RemoteSearchBlock {
  std::string server_name;  // this server's
  std::uint64_t shared_files = 0;
  std::uint64_t required_files = 0;
};

// What serving needs of the rest of the server; the bootstrap fills it.
struct LinkedServing {
  BrokeringContext context;
  // Starts the local search or browse for a user of a linked server; none
  // when the request is not valid or cannot be started.
  std::function<std::optional<ResultQueueReceiver>(const registry::RemoteUserRecord& requester,
                                                   std::string_view query)>
      start_local_search{};
  std::function<std::optional<ResultQueueReceiver>(const registry::RemoteUserRecord& requester,
                                                   std::string_view target)>
      start_local_browse{};
  std::function<bool()> sharing_paused = [] { return false; };
  // The point rules' search block for a requester (exemptions applied);
  // none lets the search go on. Empty: no block.
  std::function<runtime::Awaitable<std::optional<RemoteSearchBlock>>(registry::RemoteUserRecord requester)>
      search_block{};
  std::function<bool()> remote_search_enabled = [] { return true; };
  // Leave requests from a server whose link is still settling unanswered
  // beyond their end.
  bool inbound_search_warmup = true;
  bool inbound_browse_warmup = true;
  // A guild peer's search forwarded to the links leaves out servers that
  // are not ready yet.
  bool guild_search_warmup = true;
  // The most results linked servers and guild peers may add to a search.
  std::function<std::uint64_t()> remote_search_max_results = [] { return std::uint64_t{10000}; };
  // The most entries of a browse answered from outside; none: no limit.
  std::function<std::optional<std::uint32_t>()> remote_browse_max_results = [] {
    return std::optional<std::uint32_t>();
  };
  // Start the local search or browse for a guild peer's requester (UTF-8
  // text); none when the request is not valid or cannot be started.
  std::function<std::optional<ResultQueueReceiver>(std::string_view requester, std::string_view query)>
      start_guild_search{};
  std::function<std::optional<ResultQueueReceiver>(std::string_view requester, std::string_view target)>
      start_guild_browse{};
  // Filled by the service that owns this: the tasks it spawns, the clock of
  // their windows and its pending linked searches.
  runtime::TaskSet* tasks = nullptr;
  runtime::Clock* clock = nullptr;
  std::shared_ptr<LinkedSearchTable> searches{};
};

// The browse limit of answers from outside: the setting raised to at least
// 1, or no limit (4,294,967,295) when it is off.
std::uint32_t remote_browse_limit(const LinkedServing& serving);

// True while the server of that route should not be served yet; false
// without a link service.
bool link_route_settling(const BrokeringContext& context, std::uint32_t route_id);

// kept alive by: the caller, which owns the channel end and awaits this call
runtime::Awaitable<void> serve_linked_search(LinkedServing serving, DispatchSender& dispatch,
                                             protocol::Message message, registry::OwningLink route);
void serve_linked_browse(const LinkedServing& serving, DispatchSender& dispatch, const protocol::Message& message,
                         registry::OwningLink route);

// Tries once to queue a linked search end (8019) for `requester`; a full or
// closed queue writes the dispatch-queue-full line.
void enqueue_finish(DispatchSender& dispatch, registry::OwningLink route, std::string requester);

// The dispatch task: carries out each item in turn until every sender is
// gone.
runtime::Awaitable<void> run_linked_dispatch_task(BrokeringContext context, DispatchReceiver items);

}  // namespace brellix::features

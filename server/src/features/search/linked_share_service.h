// The linked share query service: one per run. It owns the pending linked
// searches, the dispatch queue and its task, and the tasks it spawns (search
// relays, browse timers, browse endings), and is what the bootstrap hands to
// the command context (searches and browses that may leave this server; the
// small link sends 750 and 8033 are `link_egress`'s), to the link supervisor
// (relayed 200, 211, 8018, 8019 and 8100 frames, and link loss) and to the
// guild service (its peers' searches and browses). `stop` ends every pending
// search with its search end (202), closes the dispatch queue and cancels what
// still runs, so nothing outlives the share store.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "features/search/guild_browse.h"
#include "features/search/guild_serving.h"
#include "features/search/linked_browse.h"
#include "features/search/linked_response.h"
#include "features/search/linked_serving.h"
#include "features/search/linked_share_query.h"
#include "protocol/text_payload.h"
#include "runtime/clock.h"
#include "runtime/task_set.h"

namespace brellix::features {

class LinkedShareQueryService {
 public:
  LinkedShareQueryService(LinkedServing serving, runtime::Clock& clock, boost::asio::any_io_executor executor);
  ~LinkedShareQueryService();
  LinkedShareQueryService(const LinkedShareQueryService&) = delete;
  LinkedShareQueryService& operator=(const LinkedShareQueryService&) = delete;

  const std::shared_ptr<LinkedSearchTable>& searches() const { return table_; }

  // A local user's search: the stream to write out, or none when not handled.
  std::optional<ResultQueueReceiver> search_across_links(
      LinkedSearchRequest request, const std::function<std::optional<ResultQueueReceiver>()>& begin_local);
  // A browse of a user who is not online here: over the link that owns the
  // user (handled without a stream: the answers and the end come back as
  // relayed frames), or to the guild peer that has the user (handled with
  // the stream of its answers). Not handled for a user online here, nobody
  // known, or a link that did not take the request.
  runtime::Awaitable<LinkedBrowseForward> browse_across_links(LinkedBrowseRequest request);
  // A browse of a user shown here from a guild peer (neither online here nor
  // a linked server's user): handled with the stream of the peer's answers
  // and the end, or not handled.
  LinkedBrowseForward browse_guild_user(LinkedBrowseRequest request);

  // A guild peer's search or browse: the stream the guild side reads, or a
  // refusal code.
  GuildSearchAnswer serve_guild_search(GuildShareRequest request);
  runtime::Awaitable<GuildBrowseAnswer> serve_guild_browse(GuildShareRequest request);

  // A message relayed by a linked server on `route`: 200, 211, 8018, 8019;
  // other types are not this service's and are ignored.
  runtime::Awaitable<void> handle_relayed(protocol::Message message, registry::OwningLink route);
  // An 8100 for one of our users.
  runtime::Awaitable<registry::DeliveryOutcome> route_frame(std::string target, protocol::Message inner,
                                                            registry::OwningLink route, protocol::Encoding link_encoding);
  void on_link_routes_lost(const std::vector<registry::OwningLink>& routes);

  void stop();

 private:
  LinkedServing serving_;
  runtime::Clock& clock_;
  std::shared_ptr<LinkedSearchTable> table_;
  std::shared_ptr<PendingGuildBrowses> guild_browses_ = std::make_shared<PendingGuildBrowses>();
  std::optional<DispatchSender> dispatch_;
  std::unique_ptr<runtime::TaskSet> tasks_;
};

}  // namespace brellix::features

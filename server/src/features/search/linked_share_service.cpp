#include "features/search/linked_share_service.h"

#include <utility>

#include "registry/session_registry.h"

namespace brellix::features {

LinkedShareQueryService::LinkedShareQueryService(LinkedServing serving, runtime::Clock& clock,
                                                 boost::asio::any_io_executor executor)
    : serving_(std::move(serving)),
      clock_(clock),
      table_(std::make_shared<LinkedSearchTable>(serving_.context.registry, serving_.context.max_payload)),
      tasks_(std::make_unique<runtime::TaskSet>(executor)) {
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  dispatch_.emplace(std::move(sender));
  serving_.tasks = tasks_.get();
  serving_.clock = &clock_;
  serving_.searches = table_;
  tasks_->spawn(run_linked_dispatch_task(serving_.context, std::move(receiver)));
}

LinkedShareQueryService::~LinkedShareQueryService() { stop(); }

std::optional<ResultQueueReceiver> LinkedShareQueryService::search_across_links(
    LinkedSearchRequest request, const std::function<std::optional<ResultQueueReceiver>()>& begin_local) {
  if (!tasks_) return std::nullopt;
  return start_linked_search(serving_.context, table_, std::move(request), begin_local, clock_, *tasks_);
}

runtime::Awaitable<LinkedBrowseForward> LinkedShareQueryService::browse_across_links(LinkedBrowseRequest request) {
  if (!tasks_) co_return LinkedBrowseForward{};
  // A user online here is browsed here.
  auto local = serving_.context.registry->snapshot_session_by_name(registry::name_key(request.target_nick));
  if (!local || *local) co_return LinkedBrowseForward{};
  auto remote = serving_.context.egress->remote_users().lookup_remote_user(request.target_nick);
  if (!remote) co_return LinkedBrowseForward{};
  if (!*remote) co_return browse_guild_user(std::move(request));
  auto forward = forward_linked_browse(serving_.context, std::move(request), clock_, *tasks_);
  co_return co_await std::move(forward);
}

LinkedBrowseForward LinkedShareQueryService::browse_guild_user(LinkedBrowseRequest request) {
  if (!tasks_) return LinkedBrowseForward{};
  // A user online here is browsed here, and a linked server's user over its
  // link.
  auto local = serving_.context.registry->snapshot_session_by_name(registry::name_key(request.target_nick));
  if (!local || *local) return LinkedBrowseForward{};
  auto remote = serving_.context.egress->remote_users().lookup_remote_user(request.target_nick);
  if (!remote || *remote) return LinkedBrowseForward{};
  request.browse_limit = remote_browse_limit(serving_);
  return forward_guild_browse(serving_.context, request, guild_browses_, clock_, *tasks_);
}

GuildSearchAnswer LinkedShareQueryService::serve_guild_search(GuildShareRequest request) {
  if (!tasks_) return std::unexpected(guild_refusal::kLookupFailed);
  return features::serve_guild_search(serving_, std::move(request));
}

runtime::Awaitable<GuildBrowseAnswer> LinkedShareQueryService::serve_guild_browse(GuildShareRequest request) {
  if (!tasks_) co_return std::unexpected(guild_refusal::kLookupFailed);
  auto serve = features::serve_guild_browse(serving_, std::move(request));
  co_return co_await std::move(serve);
}

runtime::Awaitable<void> LinkedShareQueryService::handle_relayed(protocol::Message message,
                                                                 registry::OwningLink route) {
  switch (message.message_type) {
    case 200:
      if (dispatch_) {
        auto serve = serve_linked_search(serving_, *dispatch_, std::move(message), route);
        co_await std::move(serve);
      }
      break;
    case 211:
      if (dispatch_) serve_linked_browse(serving_, *dispatch_, message, route);
      break;
    case kLinkedSearchResult:
      accept_linked_search_result(*table_, route.route_id, message.payload.view());
      break;
    case kLinkedSearchEnd:
      accept_linked_search_end(*table_, route.route_id, message.payload.view());
      break;
    default:
      break;
  }
}

runtime::Awaitable<registry::DeliveryOutcome> LinkedShareQueryService::route_frame(std::string target,
                                                                                   protocol::Message inner,
                                                                                   registry::OwningLink route,
                                                                                   protocol::Encoding link_encoding) {
  if (!tasks_) co_return registry::DeliveryOutcome::Refused;
  auto routed = route_linked_frame(serving_.context, std::move(target), std::move(inner), route, link_encoding, *tasks_);
  co_return co_await std::move(routed);
}

void LinkedShareQueryService::on_link_routes_lost(const std::vector<registry::OwningLink>& routes) {
  if (tasks_) on_link_browse_routes_lost(serving_.context, routes, *tasks_);
  std::vector<std::uint32_t> ids;
  for (const auto& route : routes) ids.push_back(route.route_id);
  table_->on_routes_lost(ids);
}

void LinkedShareQueryService::stop() {
  table_->close_all();
  dispatch_.reset();
  serving_.tasks = nullptr;
  tasks_.reset();
}

}  // namespace brellix::features

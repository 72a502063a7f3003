#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "brokering/linked_share_service.h"

#include <utility>

namespace brellix::brokering {

LinkedShareQueryService::LinkedShareQueryService(LinkedServing serving, runtime::Clock& clock,
                                                 boost::asio::any_io_executor executor)
    : serving_(std::move(serving)),
      clock_(clock),
      table_(std::make_shared<LinkedSearchTable>(serving_.context.registry, serving_.context.max_payload)),
      tasks_(std::make_unique<runtime::TaskSet>(executor)) {
  auto [sender, receiver] = runtime::make_bounded_queue<LinkedDispatchItem>(kDispatchQueueCapacity);
  dispatch_.emplace(std::move(sender));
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
  auto forward = forward_linked_browse(serving_.context, std::move(request), clock_, *tasks_);
  co_return co_await std::move(forward);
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
                                                                                   bool link_utf8) {
  if (!tasks_) co_return registry::DeliveryOutcome::Refused;
  auto routed = route_linked_frame(serving_.context, std::move(target), std::move(inner), route, link_utf8, *tasks_);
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
  tasks_.reset();
}

}  // namespace brellix::brokering

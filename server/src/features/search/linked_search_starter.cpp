#include "features/search/linked_search_starter.h"

#include <algorithm>
#include <utility>

#include "features/command/reply_batches.h"
#include "features/search/linked_share_service.h"
#include "protocol/text_payload.h"

namespace brellix::features {

namespace {

constexpr std::uint16_t kSearchType = 200;

// The limit the local search applies: the first MAX_RESULTS cut to the
// default result count, or that count.
std::uint64_t search_result_limit(const protocol::Search& search, const settings::SearchLimits& limits) {
  for (const auto& clause : search.clauses) {
    if (clause.kind == protocol::SearchClauseKind::MaxResults) return std::min(limits.default_results, clause.value);
  }
  return limits.default_results;
}

}  // namespace

std::optional<LinkedSearchRequest> linked_search_request_of(const features::ShareQueryInputs& inputs) {
  const auto* search = std::get_if<protocol::Search>(&inputs.request);
  const auto* local = std::get_if<features::LocalRequester>(&inputs.requester);
  if (!search || !local || inputs.message.message_type != kSearchType) return std::nullopt;
  LinkedSearchRequest request;
  auto query = protocol::decode_text(inputs.message.payload.view(), inputs.encoding);
  if (!query) return std::nullopt;
  request.query = std::move(*query);
  request.requester_nick = local->name;
  request.session = local->key;
  request.encoding = inputs.encoding;
  request.local_only = std::ranges::any_of(
      search->clauses, [](const auto& clause) { return clause.kind == protocol::SearchClauseKind::LocalOnly; });
  request.remote_search_enabled = inputs.limits.remote_search_enabled;
  request.result_limit = search_result_limit(*search, inputs.limits);
  request.remote_allowance = inputs.limits.remote_search_max_results;
  request.show_addresses = local->level > registry::kLevelUser;
  return request;
}

LinkedSearchStarter::LinkedSearchStarter(std::shared_ptr<LocalShareQueryStarter> local,
                                         std::weak_ptr<LinkedShareQueryService> service)
    : local_(std::move(local)), service_(std::move(service)) {}

void LinkedSearchStarter::start_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) {
  (void)start(std::move(sender), std::move(inputs), false);
}

bool LinkedSearchStarter::start_closing_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) {
  return start(std::move(sender), std::move(inputs), true);
}

std::optional<ResultQueueReceiver> LinkedSearchStarter::offer(std::optional<features::ShareQueryInputs>& unstarted) {
  auto service = service_.lock();
  std::optional<LinkedSearchRequest> request;
  if (service) request = linked_search_request_of(*unstarted);
  if (!request) return std::nullopt;
  // The service starts the local search at most once, and only when it
  // takes the search; otherwise the inputs are still here for the plain path.
  auto begin_local = [&]() -> std::optional<ResultQueueReceiver> {
    if (!unstarted) return std::nullopt;
    auto taken = std::move(*unstarted);
    unstarted.reset();
    return local_->begin_share_query(std::move(taken));
  };
  return service->search_across_links(std::move(*request), begin_local);
}

bool LinkedSearchStarter::start(features::ReplySender sender, features::ShareQueryInputs inputs, bool closing) {
  std::optional<features::ShareQueryInputs> unstarted(std::move(inputs));
  auto stream = offer(unstarted);
  if (stream) {
    local_->forward_share_query(std::move(*stream), std::move(sender));
  } else if (unstarted) {
    if (closing) return local_->start_closing_share_query(std::move(sender), std::move(*unstarted));
    local_->start_share_query(std::move(sender), std::move(*unstarted));
  }
  return false;
}

features::ShareQueryNow LinkedSearchStarter::answer_share_query_now(features::ShareQueryInputs inputs) {
  std::optional<features::ShareQueryInputs> unstarted(std::move(inputs));
  auto stream = offer(unstarted);
  if (!stream && unstarted) return local_->answer_share_query_now(std::move(*unstarted));
  // Taken by the service (or left with no answer): its stream, as `start`
  // forwards it.
  auto [sender, forwarded] = features::make_reply_stream(features::kSearchPageStreamCapacity);
  if (stream) local_->forward_share_query(std::move(*stream), std::move(sender));
  return features::ShareQueryNow{std::nullopt, std::move(forwarded), false};
}

}  // namespace brellix::features

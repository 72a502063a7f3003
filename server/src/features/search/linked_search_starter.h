// The starter the query gate calls for every search and browse it accepts.
// A local user's search is offered to the linked share query service first,
// which runs the local search, floods the query to the linked servers and
// guild peers and gathers their results under one end frame; when the
// service does not take it (a LOCAL query, neither a link service nor a
// guild peer that offers searching, a query that does not convert) and for
// everything else, the local starter runs it alone.
// The service is held weakly: none, or a service that has stopped, leaves
// every search local. `start_share_query` never waits and is safe from any
// thread.
#pragma once

#include <memory>
#include <optional>

#include "features/search/linked_share_query.h"
#include "features/search/query_gate.h"
#include "features/search/share_query_starter.h"

namespace brellix::features {

class LinkedShareQueryService;

class LinkedSearchStarter final : public features::ShareQueryStarter {
 public:
  LinkedSearchStarter(std::shared_ptr<LocalShareQueryStarter> local, std::weak_ptr<LinkedShareQueryService> service);

  void start_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) override;
  // A search the service takes is gathered as above (false: its stream is
  // closed by the caller); every other goes to the local starter's own.
  bool start_closing_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) override;
  // A search the service takes is gathered as above; every other is the
  // local starter's to answer.
  features::ShareQueryNow answer_share_query_now(features::ShareQueryInputs inputs) override;

 private:
  std::shared_ptr<LocalShareQueryStarter> local_;
  const std::weak_ptr<LinkedShareQueryService> service_;

  // `closing`: as `start_closing_share_query`.
  bool start(features::ReplySender sender, features::ShareQueryInputs inputs, bool closing);
  // The search offered to the service: the stream of one it takes; nothing
  // for one it leaves here, with the inputs still in `unstarted`.
  std::optional<ResultQueueReceiver> offer(std::optional<features::ShareQueryInputs>& unstarted);
};

// What the service is asked for a local session's search (200): none for a
// browse, a requester that is not a local session, or a query text that is
// not valid in the session's encoding.
std::optional<LinkedSearchRequest> linked_search_request_of(const features::ShareQueryInputs& inputs);

}  // namespace brellix::features

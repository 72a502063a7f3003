// The starter the query gate calls for every search and browse it accepts.
// A local user's search is offered to the linked share query service first,
// which runs the local search, floods the query to the linked servers and
// guild peers and gathers their results under one end frame; when the
// service does not take it (a LOCAL query, neither a link service nor a
// guild peer that offers searching, a query that does not convert) and for
// everything else, the local starter runs it alone.
// The service is made after the gate, so it is reached through a slot that
// the bootstrap fills: an empty slot or a service that is gone leaves every
// search local. `start_share_query` never waits and is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "brokering/linked_share_query.h"
#include "brokering/share_query_starter.h"
#include "effects/query_gate.h"

namespace brellix::brokering {

class LinkedShareQueryService;

// Holds the service weakly; a caller takes a strong reference and calls
// with the slot's mutex released.
class LinkedSearchSlot {
 public:
  void fill(const std::shared_ptr<LinkedShareQueryService>& service);
  std::shared_ptr<LinkedShareQueryService> service() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<LinkedShareQueryService> service_;
};

class LinkedSearchStarter final : public effects::ShareQueryStarter {
 public:
  LinkedSearchStarter(std::shared_ptr<LocalShareQueryStarter> local, std::shared_ptr<LinkedSearchSlot> slot);

  void start_share_query(effects::ReplySender sender, effects::ShareQueryInputs inputs) override;
  // A search the service takes is gathered as above (false: its stream is
  // closed by the caller); every other goes to the local starter's own.
  bool start_closing_share_query(effects::ReplySender sender, effects::ShareQueryInputs inputs) override;

  // The plain local starter, for queries that must not leave this server
  // (those a linked server or a guild peer asks of it).
  const std::shared_ptr<LocalShareQueryStarter>& local() const { return local_; }
  const std::shared_ptr<LinkedSearchSlot>& slot() const { return slot_; }

 private:
  std::shared_ptr<LocalShareQueryStarter> local_;
  std::shared_ptr<LinkedSearchSlot> slot_;

  // `closing`: as `start_closing_share_query`.
  bool start(effects::ReplySender sender, effects::ShareQueryInputs inputs, bool closing);
};

// What the service is asked for a local session's search (200): none for a
// browse, a requester that is not a local session, or a query text that is
// not valid in the session's encoding.
std::optional<LinkedSearchRequest> linked_search_request_of(const effects::ShareQueryInputs& inputs);

}  // namespace brellix::brokering

// The QEB hash-find worker: answers a 9274 "find <root>" with one 9275
// "result ..." line per file of that content root that other users share,
// then one 9275 "end <root> <count>" line. It resolves holders, caps and
// skips as the local search does, reads the share store by root, and
// records no operation event.
// One asynchronous task per request; share-store pages run on the blocking
// pool; one result-queue slot is held at a time, the holder's session tested
// while it is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "features/search/share_query.h"
#include "shares/share_identity.h"
#include "protocol/text_payload.h"

namespace brellix::brokering {

struct HashFindQuery {
  HashFindQuery(HolderSources holder_sources, ResultQueueSender result_sender)
      : sources(std::move(holder_sources)), results(std::move(result_sender)) {}

  settings::SearchLimits limits;
  shares::ShareRoot root{};
  registry::UserLevel requester_level = 0;
  std::string requester_name;
  RequesterFacts facts;
  HolderSources sources;
  ResultQueueSender results;
  std::optional<registry::SessionKey> requester_key;
  std::uint64_t max_payload = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
};

// The number of result lines queued; the end line carries the same count.
runtime::Awaitable<std::uint64_t> run_qeb_hash_find(HashFindQuery query);

}  // namespace brellix::brokering

// Hash queries (QEB): a client's hash request (9274) asks which users share
// a file of a content hash; each answer is a hash reply line (9275).
//
// The entry: either the share store's hash query task is started, or the query
// is ended at once with the empty answer, a hash reply (9275) "end <root> 0",
// so the client always learns that its query is finished. Only an unparsable
// identifier, a vanished asker or an unreadable rate table get no answer at
// all. Called from the share-traffic handler's task.
//
// The hash-find worker that the share store's starter runs: it answers a
// 9274 "find <root>" with one 9275 "result ..." line per file of that content
// root that other users share, then one 9275 "end <root> <count>" line. It
// resolves holders, caps and skips as the local search does, reads the share
// store by root, and records no operation event. One asynchronous task per
// request; share-store pages run on the blocking pool; one result-queue slot
// is held at a time, the holder's session tested while it is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "features/command/command_runtime.h"
#include "features/command/reply_stream.h"
#include "features/search/query_gate.h"
#include "features/search/share_query.h"
#include "protocol/qeb/hash.h"
#include "registry/session_key.h"
#include "runtime/select.h"
#include "shares/share_identity.h"
#include "protocol/text_payload.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

struct HashQueryInputs {
  registry::SessionKey key;
  registry::SessionSnapshot asker;
  protocol::qeb::HashRoot root{};
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint64_t max_payload = 0;
  // The search limits when the query was accepted.
  settings::SearchLimits limits;
};

// The share store's side (features/search/share_query_starter.h): spawns
// the task, which answers through the sender and ends with its own 9275.
class LocalShareQueryStarter;

// A stream holding only the hash reply (9275) end line of the root; none when
// it cannot be built.
std::optional<ReplyStream> empty_hash_answer(const protocol::qeb::HashRoot& root, std::uint64_t max_payload);

// `starter` absent: no share store. The consent check runs when the
// runtime's consent settings are on.
runtime::Awaitable<std::optional<ReplyStream>> start_hash_query(CommandRuntime runtime,
                                                                ShareQueryGate gate,
                                                                std::shared_ptr<LocalShareQueryStarter> starter,
                                                                // kept alive by: the scheduler or the test that owns the pool
                                                                runtime::BlockingPool& pool, registry::SessionKey key,
                                                                protocol::SharedBytes payload, protocol::Encoding encoding);

}  // namespace brellix::features

namespace brellix::features {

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

}  // namespace brellix::features

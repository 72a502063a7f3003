#include "features/search/share_query_starter.h"

#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "features/command/reply_batches.h"
#include "features/search/share_query.h"
#include "observability/operation_event.h"
#include "observability/operation_log.h"
#include "registry/holder_facts.h"
#include "runtime/worker_context.h"

namespace brellix::features {

namespace {

// Forwards the items of a search's own queue into the gate's stream: the
// items already waiting go over together (one wake of the session, which
// then writes them in one go); a full stream is waited for, item by item.
// Closes the search's queue once the requester's side is gone.
runtime::Awaitable<void> forward_results(runtime::QueueReceiver<protocol::SharedBytes> inner,
                                         runtime::BoundedSender<protocol::SharedBytes> sender) {
  std::vector<protocol::SharedBytes> batch;
  bool inner_ended = false;
  bool gone = false;
  while (!inner_ended && !gone) {
    auto item = co_await inner.receive();
    if (!item) break;
    batch.clear();
    batch.push_back(std::move(*item));
    inner_ended = features::take_waiting(inner, batch);
    const std::size_t handed = co_await features::send_in_order(sender, batch);
    gone = handed < batch.size();
  }
  if (gone) inner.close();
}

runtime::Awaitable<void> run_started_hash_find(HashFindQuery query) {
  auto run = run_qeb_hash_find(std::move(query));
  (void)co_await std::move(run);
}

// A query that closes its stream with its end frame does so even when its
// run ends by an exception (its frame, and with it its own sender, is gone
// by then: a second sender kept here holds the stream open for the end
// frame). The exception then goes on to the task set as before.
runtime::Awaitable<void> run_started_query(LocalShareQuery query) {
  std::optional<ResultQueueSender> closer;
  std::optional<protocol::SharedBytes> closing;
  if (query.closing_end) {
    closer.emplace(query.results);
    closing = query.closing_end;
  }
  std::exception_ptr failure;
  try {
    co_await run_local_share_query(std::move(query));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && closer) {
    auto permit = co_await closer->reserve();
    if (permit) std::move(*permit).send(std::move(*closing));
  }
  if (failure) std::rethrow_exception(failure);
}

ShareQueryEventRecorder event_recorder_of(const features::ShareQueryInputs& inputs, std::string actor) {
  if (!inputs.operation_log) return {};
  return [log = inputs.operation_log, actor = std::move(actor), summary = inputs.summary](
             std::string_view name, std::uint64_t count) {
    observability::OperationEvent event;
    event.name = std::string(name);
    event.category = observability::OperationCategory::Search;
    event.actor = actor;
    if (summary) event.with("query", *summary);
    event.with("resultCount", count);
    return observability::record_operation_event(log, event) == observability::OperationQueueResult::Queued;
  };
}

}  // namespace

// A query task runs on the worker thread that started it, which is the
// requester's own: the frames it queues then reach the session without a
// wake-up of another thread.
void spawn_on_this_worker(runtime::TaskSet& tasks, runtime::Awaitable<void> task) {
  if (auto* here = runtime::current_worker_context()) {
    tasks.spawn(std::move(task), here->get_executor());
  } else {
    tasks.spawn(std::move(task));
  }
}

LocalShareQueryStarter::LocalShareQueryStarter(HolderSources sources, runtime::TaskSet& tasks,
                                               std::shared_ptr<observability::ActivityCounters> counters)
    : sources_(std::move(sources)), tasks_(tasks), counters_(std::move(counters)) {}

// A local requester's task queues straight into the gate's stream: its
// frames reach the session without a forwarding step in between, a page's
// worth in one hand-over.
void LocalShareQueryStarter::start_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) {
  const bool local = std::holds_alternative<features::LocalRequester>(inputs.requester);
  run_share_query(std::move(sender).into_sender(), std::move(inputs), local);
}

bool LocalShareQueryStarter::start_closing_share_query(features::ReplySender sender,
                                                       features::ShareQueryInputs inputs) {
  const bool local = std::holds_alternative<features::LocalRequester>(inputs.requester);
  const bool closing = local && inputs.closing_end.has_value();
  run_share_query(std::move(sender).into_sender(), std::move(inputs), local, closing);
  return closing;
}

runtime::QueueReceiver<protocol::SharedBytes> LocalShareQueryStarter::begin_share_query(
    features::ShareQueryInputs inputs) {
  auto [inner_sender, inner_receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(features::kSearchPageStreamCapacity);
  run_share_query(std::move(inner_sender), std::move(inputs), false);
  return std::move(inner_receiver);
}

ShareQueryAsk LocalShareQueryStarter::ask_of(features::ShareQueryInputs inputs, bool chunked_results, bool closing) {
  ShareQueryAsk query(sources_);
  query.chunked_results = chunked_results;
  if (closing) query.closing_end = std::move(inputs.closing_end);
  query.limits = inputs.limits;
  query.request = std::move(inputs.request);
  query.message = std::move(inputs.message);
  query.max_payload = inputs.max_payload;
  query.encoding = inputs.encoding;
  query.counters = counters_;
  if (const auto* local = std::get_if<features::LocalRequester>(&inputs.requester)) {
    query.requester_level = local->level;
    query.requester_name = local->name;
    query.requester_key = local->key;
    if (auto asker = registry::read_asker_facts(*sources_.registry, local->key); asker && *asker) {
      query.facts.data_port = (*asker)->data_port;
      query.facts.address = wire_ipv4((*asker)->peer_address);
      query.facts.qeb_hash = (*asker)->hash_proof;
    }
  } else {
    const auto& remote = std::get<features::RemoteRequester>(inputs.requester);
    query.requester_level = static_cast<registry::UserLevel>(remote.level);
    query.requester_name = remote.name;
  }
  query.record_event = event_recorder_of(inputs, query.requester_name);
  return query;
}

void LocalShareQueryStarter::run_share_query(runtime::BoundedSender<protocol::SharedBytes> results, features::ShareQueryInputs inputs,
                                             bool chunked_results, bool closing) {
  LocalShareQuery query(ask_of(std::move(inputs), chunked_results, closing), std::move(results));
  spawn_on_this_worker(tasks_, run_started_query(std::move(query)));
}

features::ShareQueryNow LocalShareQueryStarter::answer_share_query_now(features::ShareQueryInputs inputs) {
  const bool local = std::holds_alternative<features::LocalRequester>(inputs.requester);
  if (!local) return ShareQueryStarter::answer_share_query_now(std::move(inputs));
  const bool closing = inputs.closing_end.has_value();
  ShareQueryAsk ask = ask_of(std::move(inputs), true, closing);
  if (auto frames = answer_local_search_now(ask)) return features::ShareQueryNow{std::move(*frames), std::nullopt, false};
  // The rest goes on in the task, from what the caller's frame read.
  auto [sender, stream] = features::make_reply_stream(features::kSearchPageStreamCapacity);
  LocalShareQuery query(std::move(ask), std::move(sender).into_sender());
  spawn_on_this_worker(tasks_, run_started_query(std::move(query)));
  return features::ShareQueryNow{std::nullopt, std::move(stream), closing};
}

void LocalShareQueryStarter::start_hash_query(features::ReplySender sender, features::HashQueryInputs inputs) {
  HashFindQuery query(sources_, std::move(sender).into_sender());
  const auto& identity = inputs.asker.identity();
  query.limits = inputs.limits;
  query.root = inputs.root;
  query.requester_level = identity.level;
  query.requester_name = identity.nick;
  query.requester_key = inputs.key;
  query.facts.data_port = identity.data_port;
  query.facts.address = wire_ipv4(inputs.asker.peer_address);
  query.max_payload = inputs.max_payload;
  query.encoding = inputs.encoding;
  spawn_on_this_worker(tasks_, run_started_hash_find(std::move(query)));
}

void LocalShareQueryStarter::forward_share_query(runtime::QueueReceiver<protocol::SharedBytes> frames,
                                                 features::ReplySender sender) {
  spawn_on_this_worker(tasks_, forward_results(std::move(frames), std::move(sender).into_sender()));
}

}  // namespace brellix::features

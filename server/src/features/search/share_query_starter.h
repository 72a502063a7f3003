// The share query starter that the query gate calls once it has accepted a
// search or browse: it turns the gate's inputs into the local search and
// browse task and runs that task in the starter's task set; the task queues
// straight into the gate's reply stream. A caller that puts something
// between the task and the stream (a search that also reaches the linked
// servers) takes the two halves: `begin_share_query` and
// `forward_share_query`.
// `start_share_query` never waits and is safe from any thread; the task set
// is owned by the starter, so destroying the starter ends its tasks.
#pragma once

#include <memory>

#include "features/search/hash_query.h"
#include "features/search/holder_resolution.h"
#include "features/search/share_query.h"
#include "features/search/query_gate.h"
#include "protocol/shared_bytes.h"
#include "runtime/queue.h"
#include "runtime/task_set.h"

namespace brellix::observability {
struct ActivityCounters;
}

namespace brellix::features {

// Spawns `task` in `tasks` on the calling worker thread (the requester's
// own, for a task started by its command), else on the set's executor.
void spawn_on_this_worker(runtime::TaskSet& tasks, runtime::Awaitable<void> task);

class LocalShareQueryStarter final : public features::ShareQueryStarter {
 public:
  LocalShareQueryStarter(HolderSources sources, runtime::TaskSet& tasks,
                         std::shared_ptr<observability::ActivityCounters> counters);

  void start_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) override;
  // A local requester's query with a closing frame closes its stream with
  // it (true); any other starts as above (false).
  bool start_closing_share_query(features::ReplySender sender, features::ShareQueryInputs inputs) override;
  // A local requester's search answered in the caller's frame when it needs
  // no wait (see answer_local_search_now); any other, and one that must
  // wait, started as `start_closing_share_query` starts it.
  features::ShareQueryNow answer_share_query_now(features::ShareQueryInputs inputs) override;
  // A client's hash find (9274): the hash-find task, forwarded the same way.
  // Never waits.
  void start_hash_query(features::ReplySender sender, features::HashQueryInputs inputs);

  // Starts the task and answers the receiver of what it queues.
  runtime::QueueReceiver<protocol::SharedBytes> begin_share_query(features::ShareQueryInputs inputs);
  // Forwards `frames` into the gate's stream until either side ends.
  void forward_share_query(runtime::QueueReceiver<protocol::SharedBytes> frames, features::ReplySender sender);

 private:
  HolderSources sources_;
  runtime::TaskSet& tasks_;
  std::shared_ptr<observability::ActivityCounters> counters_;

  // Fills and spawns the task that queues into `results`.
  // `chunked_results`: the results may travel several to an item (the
  // local requester's own stream only).
  // `closing`: the task closes its stream with the inputs' closing frame.
  void run_share_query(runtime::BoundedSender<protocol::SharedBytes> results, features::ShareQueryInputs inputs,
                       bool chunked_results, bool closing = false);
  // The request as the task reads it, from the gate's inputs.
  ShareQueryAsk ask_of(features::ShareQueryInputs inputs, bool chunked_results, bool closing);
};

}  // namespace brellix::features

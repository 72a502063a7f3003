// The force-enter task of each login and what it waits on: the session's
// outbound queue reaching a barrier (everything queued before the login's
// hand-over written) and the session's share list settling, both under the
// session's settling deadline, which share activity moves; then the joins of
// the rules that match the session's level and the joins the client asked
// for meanwhile. The task ends the settling (takes the session out of the
// deadline and held-join tables) on every path, cancellation included.
// The spawner is called from any login task; a task runs on the worker that
// spawned it, in that worker's own set, and the service's stop joins every
// set before the channels and registry go.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "background/jobs.h"
#include "features/login/login_services.h"
#include "runtime/task_set.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brellix::features {
class ShareSettleTable;
}  // namespace brellix::features

namespace brellix::background {

struct ForceEnterTaskParts {
  runtime::Clock* clock = nullptr;        // outlives the tasks
  features::ChannelEntryServices entry;   // the joins, with the force-enter tables
  std::shared_ptr<features::ShareSettleTable> shares;  // absent: only the queue barrier is awaited
};

// One login's task, as the spawner runs it. The parts are shared by every
// login's task: they are copied once, not at every login. The runtime is
// the login's own, which the task keeps alive; none ends the settling at
// once.
runtime::Awaitable<void> force_enter_login_task(std::shared_ptr<const ForceEnterTaskParts> parts,
                                                std::shared_ptr<const features::CommandRuntime> runtime,
                                                registry::SessionKey key, registry::OpenFlag live);

class ForceEnterTaskSpawner final : public features::ForceEnterLoginTasks {
 public:
  ForceEnterTaskSpawner(boost::asio::any_io_executor executor, ForceEnterTaskParts parts)
      : parts_(std::make_shared<const ForceEnterTaskParts>(std::move(parts))), executor_(std::move(executor)) {}

  void spawn_force_enter_login_task(std::shared_ptr<const features::CommandRuntime> runtime, registry::SessionKey key,
                                    features::DeadlineHandle settling, registry::OpenFlag live) override;

  // Refuses further tasks and cancels the running ones (each ends the
  // settling of its session as it unwinds), then waits for them.
  runtime::Awaitable<void> stop();

 private:
  // The tasks spawned on one worker (or, off the workers, on the spawner's
  // executor): spawned, run and reaped there, so that logins on different
  // workers never wait on one another's lock.
  struct Lane {
    explicit Lane(boost::asio::any_io_executor executor) : tasks(std::move(executor)) {}
    std::mutex mutex;  // guards tasks; taken after lanes_mutex_ is released
    runtime::TaskSet tasks;
  };

  // The lane of `context` (null: off the workers), made on first use.
  Lane& lane_for(boost::asio::io_context* context);

  std::shared_ptr<const ForceEnterTaskParts> parts_;  // shared by the tasks: copied once, not per login
  boost::asio::any_io_executor executor_;
  // Guards the list (lanes are never removed before the spawner goes);
  // shared for the lookups, exclusive to add a lane.
  std::shared_mutex lanes_mutex_;
  std::vector<std::pair<boost::asio::io_context*, std::unique_ptr<Lane>>> lanes_;
  // Set by stop; a spawn reads it under its lane's mutex.
  std::atomic<bool> stopped_{false};
};

}  // namespace brellix::background

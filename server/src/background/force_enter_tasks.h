// The force-enter task of each login and what it waits on: the session's
// outbound queue reaching a barrier (everything queued before the login's
// hand-over written) and the session's share list settling, both under the
// session's settling deadline, which share activity moves; then the joins of
// the rules that match the session's level and the joins the client asked
// for meanwhile. The task ends the settling (takes the session out of the
// deadline and held-join tables) on every path, cancellation included.
// The spawner is called from any login task; its tasks belong to one set,
// joined by the service's stop before the channels and registry go.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "background/jobs.h"
#include "commands/login_services.h"
#include "runtime/task_set.h"

namespace brellix::background {

// The share side of the settle: waits until the session's spooled share
// changes are admitted, at most `limit`; answers an error id when the
// admission failed. Nothing to wait for answers at once.
class ShareSettle {
 public:
  virtual ~ShareSettle() = default;
  virtual runtime::Awaitable<std::optional<std::string>> settle(registry::SessionKey key,
                                                                std::chrono::nanoseconds limit) = 0;
};

struct ForceEnterTaskParts {
  runtime::Clock* clock = nullptr;        // outlives the tasks
  handlers::ChannelEntryServices entry;   // the joins, with the force-enter tables
  std::shared_ptr<ShareSettle> shares;    // absent: only the queue barrier is awaited
};

// One login's task, as the spawner runs it.
runtime::Awaitable<void> force_enter_login_task(ForceEnterTaskParts parts, effects::CommandRuntime runtime,
                                                registry::SessionKey key, registry::OpenFlag live);

class ForceEnterTaskSpawner final : public commands::ForceEnterLoginTasks {
 public:
  ForceEnterTaskSpawner(boost::asio::any_io_executor executor, ForceEnterTaskParts parts)
      : parts_(std::make_shared<const ForceEnterTaskParts>(std::move(parts))), tasks_(std::move(executor)) {}

  void spawn_force_enter_login_task(effects::CommandRuntime runtime, registry::SessionKey key,
                                    effects::DeadlineHandle settling, registry::OpenFlag live) override;

  // Refuses further tasks and cancels the running ones (each ends the
  // settling of its session as it unwinds), then waits for them.
  runtime::Awaitable<void> stop();

 private:
  std::shared_ptr<const ForceEnterTaskParts> parts_;  // shared by the tasks: copied once, not per login
  std::mutex mutex_;  // guards tasks_ and stopped_
  runtime::TaskSet tasks_;
  bool stopped_ = false;
};

}  // namespace brellix::background

// The server's main function: takes the data root, opens the database,
// binds the administration listener, starts the OpenNap service and the
// metric worker, serves the administration routes, waits for a stop request
// (the shutdown route, a termination signal) or the end of the
// administration service or metric worker, stops everything in order and
// answers the exit code. Runs as one task on the scheduler.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "entry/serve.h"
#include "platform/data_root_lock.h"
#include "platform/restart_request.h"
#include "runtime/scheduler.h"
#include "runtime/shutdown.h"
#include "tray/tray.h"

namespace brellix::session_command {
class CommandExecutor;
}

namespace brellix::admin::http {
class Router;
}

namespace brellix::entry {

struct RunServerEnvironment {
  runtime::Scheduler* scheduler = nullptr;
  // Where termination signals come from; absent: SIGINT, SIGTERM, SIGHUP.
  std::shared_ptr<runtime::ControlSignals> control_signals;
  // The name a first run stores as the server's name; empty: the host name.
  std::string first_run_server_name;
  // The command executor; absent: the executor of the command arms.
  std::shared_ptr<session_command::CommandExecutor> executor;
  // Told the bound administration address, the shutdown signal and the
  // restart request once the server serves.
  std::function<void(const std::string& admin_address, runtime::ShutdownSignal shutdown,
                     std::shared_ptr<platform::RestartRequest> restart)>
      on_serving;
  // Shown the administration router once it is assembled, before it serves
  // (its table is what the route checks sweep).
  std::function<void(std::shared_ptr<const admin::http::Router>)> on_admin_routes;
  // Where the notification-area icon shows; absent: this platform's host.
  std::shared_ptr<tray::NotificationArea> notification_area;
  // Starts the new copy after a restart (without waiting for it); absent:
  // the program itself, with the console's standard error.
  std::function<std::expected<int, std::string>(const std::vector<std::string>&)> start_copy;
  // How the wait for the data-root lock passes its time; the default: the
  // steady clock and real sleeps.
  platform::LockWaitClock lock_wait;
};

runtime::Awaitable<int> run_server(ServeOptions options, RunServerEnvironment environment);

}  // namespace brellix::entry

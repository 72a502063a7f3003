// Serve's background tasks over the running service: the periodic jobs, the
// auxiliary-port supervisor with the report and redirect sources it reads,
// the force-enter task of each login.
// Built once at start-up; the tasks run in sets the stop sequence joins
// before what they use is released.
#pragma once

#include <memory>

#include "auxiliary_ports/supervisor.h"
#include "background/force_enter_tasks.h"
#include "background/jobs.h"
#include "links/store/linked_servers.h"
#include "runtime/task_set.h"
#include "support/shared_handle.h"

namespace brellix::links {
class LinkSupervisor;
}

namespace brellix::bootstrap {

// The servers the report and the meta port name beside this one: the link
// supervisor's server list with its route figures; none once the supervisor
// is gone. Defined with the link wiring.
class LinkServerList {
 public:
  explicit LinkServerList(std::weak_ptr<links::LinkSupervisor> supervisor) : supervisor_(std::move(supervisor)) {}
  runtime::Awaitable<std::vector<auxiliary_ports::ReportRecord>> report_records();
  runtime::Awaitable<std::vector<auxiliary_ports::RedirectCandidate>> redirect_candidates();

 private:
  std::weak_ptr<links::LinkSupervisor> supervisor_;
};

// The system resolver on the blocking pool (which outlives the lookup), in
// resolver order; nothing when the lookup failed.
runtime::Awaitable<std::optional<std::vector<settings::IpAddress>>> resolve_with_system(runtime::BlockingPool* pool,
                                                                                         std::string host);

// What the background tasks start from: built in one designated
// initializer, so a required member left out does not compile.
struct BackgroundInputs {
  boost::asio::any_io_executor executor;
  background::JobContext jobs;
  runtime::WatchReceiver<bool> stop;
  runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>> saved_settings;
  // The link settings the auxiliary-port supervisor follows.
  support::SharedHandle<links::LinkSettingsPublisher> link_settings;
  // The servers the report and the meta port name beside this one.
  support::SharedHandle<LinkServerList> link_servers;
};

struct BackgroundTasks {
  // The link settings the supervisor follows, held while it runs.
  std::shared_ptr<links::LinkSettingsPublisher> link_settings;
  std::unique_ptr<runtime::TaskSet> jobs;        // the periodic jobs and the statistics push
  std::unique_ptr<runtime::TaskSet> supervisor;  // the auxiliary-port supervisor
};

// Spawns, in this order, the seven jobs (the access-rule resolution only
// with a resolved-address table), then the auxiliary-port supervisor.
BackgroundTasks start_background_tasks(BackgroundInputs inputs);

}  // namespace brellix::bootstrap

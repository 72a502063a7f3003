// Serve's background tasks over the running service: the periodic jobs, the
// auxiliary-port supervisor with the report and redirect sources it reads,
// the force-enter task of each login and the share side of its settle.
// Built once at start-up; the tasks run in sets the stop sequence joins
// before what they use is released.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "auxiliary_ports/supervisor.h"
#include "background/force_enter_tasks.h"
#include "background/jobs.h"
#include "features/sharing/share_step.h"
#include "links/store/linked_servers.h"
#include "registry/keyed_hash.h"
#include "runtime/task_set.h"

namespace brellix::links {
class LinkSupervisor;
}

namespace brellix::bootstrap {

// The share side of the force-enter settle over the share sessions that
// logins opened, found by session key. The table holds weak handles; a
// session that ended is simply not waited for. Each login's task settles at
// most once, and its entry leaves the table at that settle.
// Each entry also holds the login's pause of the session's spool timer: the
// share list that a client sends right after its login is flushed by the
// settle, not piecemeal by the timer; the pause ends with the entry (at the
// settle, at the force-enter step's resume, or at the sweep of an ended
// session), which starts a flush of whatever came since.
// Entries of ended sessions are swept once the table has doubled since the
// last sweep, so a login costs one insert, not a walk over every session.
// Lock: `mutex_` guards `sessions_` and `sweep_at_`, held per lookup or
// insert; a pause is released after it (it takes the spool's mutex).
class ShareSettleTable final : public background::ShareSettle {
 public:
  explicit ShareSettleTable(runtime::Clock* clock) : clock_(clock) {}
  void remember(const registry::SessionKey& key, const std::shared_ptr<features::StoreShareSession>& session,
                shares::SpoolPauseGuard pause);
  runtime::Awaitable<std::optional<std::string>> settle(registry::SessionKey key,
                                                        std::chrono::nanoseconds limit) override;
  void resume(registry::SessionKey key) override;

 private:
  struct Entry {
    std::weak_ptr<features::StoreShareSession> session;
    std::shared_ptr<shares::SpoolPauseGuard> pause;
  };
  runtime::Clock* clock_;
  std::mutex mutex_;
  std::unordered_map<registry::SessionKey, Entry, registry::KeyedHash> sessions_;
  std::size_t sweep_at_ = kFirstSweepAt;
  static constexpr std::size_t kFirstSweepAt = 64;
};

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

struct BackgroundInputs {
  boost::asio::any_io_executor executor;
  background::JobContext jobs;
  std::optional<runtime::WatchReceiver<bool>> stop;
  std::optional<runtime::WatchReceiver<std::shared_ptr<const settings::OpenNapSettings>>> saved_settings;
  std::shared_ptr<links::LinkSettingsPublisher> link_settings;
  std::shared_ptr<LinkServerList> link_servers;  // absent: none
};

struct BackgroundTasks {
  // The link settings the supervisor follows (a publisher of the defaults
  // when the inputs had none).
  std::shared_ptr<links::LinkSettingsPublisher> link_settings;
  std::unique_ptr<runtime::TaskSet> jobs;        // the periodic jobs and the statistics push
  std::unique_ptr<runtime::TaskSet> supervisor;  // the auxiliary-port supervisor
};

// Spawns, in this order, the seven jobs (the access-rule resolution only
// with a resolved-address table), then the auxiliary-port supervisor.
BackgroundTasks start_background_tasks(BackgroundInputs inputs);

}  // namespace brellix::bootstrap

// The UPnP tasks. The supervisor follows the published settings and keeps
// exactly one mapping task running for the listener ports while UPnP is
// switched on; the mapping task maps its fixed port list at once and every
// 1,200 s, reports the ports that did not map, hands the gateway's public
// address to the external-address record, and removes its mappings when it
// is stopped.
// Both are coroutines on the runtime; all UPnP network work runs as one job
// at a time on the blocking pool. The supervisor awaits the old task's
// removal before it starts the next, so two mapping tasks never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "observability/operation_log.h"
#include "reachability/external_address.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/open_nap_settings.h"
#include "upnp/igd.h"

namespace brellix::upnp {

struct UpnpTaskContext {
  runtime::Clock* clock = nullptr;        // outlives the tasks
  runtime::BlockingPool* pool = nullptr;  // outlives the tasks
  std::shared_ptr<const UpnpTransport> transport;
  std::shared_ptr<reachability::DetectedExternalAddress> external;
  observability::OperationRecorder recorder;  // may be null
  std::chrono::seconds renewal{1200};
};

using SettingsSnapshot = std::shared_ptr<const settings::OpenNapSettings>;

// None while UPnP is off; else the listener endpoints' ports in order,
// repeats kept.
std::optional<std::vector<std::uint16_t>> desired_upnp_ports(const settings::OpenNapSettings& settings);

// kept alive by: the supervisor's task set (the context's clock and pool outlive it)
runtime::Awaitable<void> run_upnp_mapping_task(UpnpTaskContext context, std::vector<std::uint16_t> ports,
                                               runtime::WatchReceiver<bool> stop);

// The running mapping task of a supervisor.
struct RunningMapping {
  std::vector<std::uint16_t> ports;
  runtime::WatchSender<bool> stop;
  std::unique_ptr<runtime::TaskSet> task;
};

// Sends true on the task's stop watch and awaits its end (its removal done),
// with no time limit; the task is released.
runtime::Awaitable<void> stop_upnp_mapping(std::optional<RunningMapping> running);

// Ends after stopping its mapping task once `shutdown` turns true (or its
// sender is gone) or the settings watch's sender is gone.
runtime::Awaitable<void> run_upnp_supervisor(UpnpTaskContext context,
                                             runtime::WatchReceiver<SettingsSnapshot> settings,
                                             runtime::WatchReceiver<bool> shutdown);

}  // namespace brellix::upnp

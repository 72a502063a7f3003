// The auxiliary-port supervisor: one task that owns the extended-report and
// meta-port listener groups, builds the configuration each should have from
// the saved settings and the link settings, restarts a group whose
// configuration changed (and only that one), and stops both when the
// service stops. A group stop gives its listeners 5 s together, then aborts
// what is left.
// The supervisor runs on one worker; its listeners run beside it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auxiliary_ports/listeners.h"
#include "runtime/task_set.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/open_nap_settings.h"

namespace brellix::auxiliary_ports {

using SettingsSnapshot = std::shared_ptr<const settings::OpenNapSettings>;

struct ExtendedReportConfig {
  std::vector<settings::SocketEndpoint> listen;
  std::string announced_name;
  std::uint16_t announced_port = 0;
  bool hide_small_or_hub = true;
  friend bool operator==(const ExtendedReportConfig&, const ExtendedReportConfig&) = default;
};

struct MetaPortConfig {
  std::vector<settings::IpAddress> bind_hosts;
  std::vector<std::uint16_t> ports_to_serve;
  std::vector<std::uint16_t> already_served;
  std::string advertised_host;
  std::uint16_t advertised_port = 0;
  friend bool operator==(const MetaPortConfig&, const MetaPortConfig&) = default;
};

// Absent unless the extended report is on: 0.0.0.0 on its port, and :: too
// when a listener endpoint is IPv6. The local server is announced under its
// display name, or under its host name when `extendedReportTrueStats` is on
// or the display name is empty.
std::optional<ExtendedReportConfig> build_extended_report_config(const settings::OpenNapSettings& settings);
// Absent unless redirection is on and a meta port is left to serve on a
// host address; a meta port an OpenNap listener uses is already served.
std::optional<MetaPortConfig> build_meta_port_config(const settings::OpenNapSettings& settings,
                                                     const settings::LinkSettings& links);

struct SupervisorContext {
  boost::asio::any_io_executor executor;  // where the listeners run
  runtime::Clock* clock = nullptr;        // outlives the supervisor
  std::shared_ptr<const ServerReport> report;
  RedirectServices redirect;
  ConnectionLimits limits;
  std::chrono::milliseconds group_stop_limit{5'000};
  std::chrono::milliseconds report_linger{2'000};
};

// A running group: its stop watch and one task set per listener, in spawn
// order.
struct ListenerGroup {
  runtime::WatchSender<bool> stop = runtime::make_watch(false).first;
  std::vector<std::unique_ptr<runtime::TaskSet>> listeners;
};

ListenerGroup start_extended_report_group(const SupervisorContext& context, const ExtendedReportConfig& config);
// Writes "BRELLIX_META_PORT_DEGRADED error_id=port-already-served port=<p>"
// for each port an OpenNap listener serves already.
ListenerGroup start_meta_port_group(const SupervisorContext& context, const MetaPortConfig& config);
// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<void> stop_listener_group(ListenerGroup group, runtime::Clock& clock,
                                             std::chrono::milliseconds limit);

runtime::Awaitable<void> run_auxiliary_port_supervisor(SupervisorContext context,
                                                       runtime::WatchReceiver<bool> shutdown,
                                                       runtime::WatchReceiver<SettingsSnapshot> settings,
                                                       runtime::WatchReceiver<settings::LinkSettings> links);

}  // namespace brellix::auxiliary_ports

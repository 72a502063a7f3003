#include "auxiliary_ports/supervisor.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "listener/sockets.h"
#include "observability/event_line.h"
#include "runtime/timer.h"

namespace brellix::auxiliary_ports {
namespace {

using Changed = std::expected<void, runtime::WatchError>;

std::uint16_t first_port(const settings::OpenNapSettings& settings) {
  return settings.endpoints.empty() ? 0 : settings.endpoints.front().port;
}

void tell_stop(ListenerGroup* group) {
  if (group && group->stop.receiver_count() > 0) group->stop.send(true);
}

// One listener group and the configuration it was started from.
template <typename Config>
struct StartedGroup {
  std::optional<Config> config;
  std::optional<ListenerGroup> group;

  ListenerGroup* running() { return group ? &*group : nullptr; }
};

struct Running {
  StartedGroup<ExtendedReportConfig> report;
  StartedGroup<MetaPortConfig> meta;
};

// Stops `group` while watching the shutdown signal: a shutdown that comes
// meanwhile tells `other` to stop at once; the stop begun is finished.
// kept alive by: the supervisor, which owns the context and awaits this call
runtime::Awaitable<void> stop_watching(const SupervisorContext& context, ListenerGroup group,
                                       // kept alive by: the supervisor, which owns the receiver and awaits this call
                                       runtime::WatchReceiver<bool>& shutdown, ListenerGroup* other) {
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::TaskSet stopping(executor);
  stopping.spawn(stop_listener_group(std::move(group), *context.clock, context.group_stop_limit));
  bool watching = true;
  bool done = false;
  while (!done) {
    auto joined = runtime::branch(stopping.join_source(), [](runtime::TaskEnd) -> std::optional<bool> { return true; });
    auto signal = runtime::branch_if(watching, shutdown.changed_source(), [](Changed&&) -> std::optional<bool> {
      return false;
    });
    done = co_await runtime::select(std::move(joined), std::move(signal));
    if (!done) {
      watching = false;
      tell_stop(other);
    }
  }
}

// A group whose configuration changed is stopped, watching the shutdown
// signal, then started from the wanted one unless the server is stopping
// or the group is now off.
template <typename Config>
runtime::Awaitable<void> follow_config(
    // kept alive by: the supervisor, which owns the context and awaits this call
    const SupervisorContext& context, std::optional<Config> wanted,
    // kept alive by: the supervisor, which owns the slot and awaits this call
    StartedGroup<Config>& slot, ListenerGroup* other,
    // kept alive by: the supervisor, which owns the receiver and awaits this call
    runtime::WatchReceiver<bool>& shutdown, ListenerGroup (*start)(const SupervisorContext&, const Config&)) {
  if (wanted == slot.config) co_return;
  if (slot.group) {
    auto group = std::move(*slot.group);
    slot.group.reset();
    slot.config.reset();
    auto stopping = stop_watching(context, std::move(group), shutdown, other);
    co_await std::move(stopping);
  }
  if (!shutdown.borrow() && wanted) {
    slot.group = start(context, *wanted);
    slot.config = std::move(wanted);
  }
}

}  // namespace

std::optional<ExtendedReportConfig> build_extended_report_config(const settings::OpenNapSettings& settings) {
  if (!settings.extended_report_enabled) return std::nullopt;
  ExtendedReportConfig config;
  config.listen.push_back({settings::IpAddress::v4(0, 0, 0, 0), settings.extended_report_port});
  const auto hosts = listener::listener_addresses(settings.endpoints, settings.listen_ipv6);
  if (std::any_of(hosts.begin(), hosts.end(), [](const auto& host) { return host.family == settings::IpFamily::V6; })) {
    settings::IpAddress any6;
    any6.family = settings::IpFamily::V6;
    config.listen.push_back({any6, settings.extended_report_port});
  }
  // The local row shows the display name, unless the true-figures option
  // asks for the host name (or no display name is set).
  config.announced_name = settings.extended_report_true_stats || settings.display_name.empty()
                              ? settings.server_fqdn
                              : settings.display_name;
  config.announced_port = first_port(settings);
  config.hide_small_or_hub = settings.extended_report_hide_small_or_hub;
  return config;
}

std::optional<MetaPortConfig> build_meta_port_config(const settings::OpenNapSettings& settings,
                                                     const settings::LinkSettings& links) {
  if (!links.redirect_enabled) return std::nullopt;
  std::vector<std::uint16_t> served;
  for (const auto& endpoint : settings.endpoints) served.push_back(endpoint.port);
  if (settings.enable_trap_port) served.insert(served.end(), settings.trap_ports.begin(), settings.trap_ports.end());
  MetaPortConfig config;
  for (const auto port : links.meta_ports) {
    const bool already = std::find(served.begin(), served.end(), port) != served.end();
    (already ? config.already_served : config.ports_to_serve).push_back(port);
  }
  config.bind_hosts = listener::listener_addresses(settings.endpoints, settings.listen_ipv6);
  if (config.ports_to_serve.empty() || config.bind_hosts.empty()) return std::nullopt;
  config.advertised_host = settings.server_fqdn;
  config.advertised_port = first_port(settings);
  return config;
}

ListenerGroup start_extended_report_group(const SupervisorContext& context, const ExtendedReportConfig& config) {
  ListenerGroup group;
  for (const auto& address : config.listen) {
    ReportListenerInputs inputs{address,         context.report, config.announced_name, config.announced_port,
                                config.hide_small_or_hub, context.clock, context.report_linger, context.limits};
    auto set = std::make_unique<runtime::TaskSet>(context.executor);
    set->spawn(run_extended_report_listener(std::move(inputs), group.stop.subscribe()));
    group.listeners.push_back(std::move(set));
  }
  return group;
}

ListenerGroup start_meta_port_group(const SupervisorContext& context, const MetaPortConfig& config) {
  ListenerGroup group;
  for (const auto port : config.already_served) {
    observability::write_event_line("BRELLIX_META_PORT_DEGRADED error_id=port-already-served port={}", port);
  }
  for (const auto port : config.ports_to_serve) {
    for (const auto& host : config.bind_hosts) {
      MetaListenerInputs inputs{{host, port}, config.advertised_host, config.advertised_port, context.redirect,
                                context.clock, context.limits};
      auto set = std::make_unique<runtime::TaskSet>(context.executor);
      set->spawn(run_meta_port_listener(std::move(inputs), group.stop.subscribe()));
      group.listeners.push_back(std::move(set));
    }
  }
  return group;
}

// kept alive by: the scheduler or the test that owns the clock
runtime::Awaitable<void> stop_listener_group(ListenerGroup group, runtime::Clock& clock,
                                             std::chrono::milliseconds limit) {
  tell_stop(&group);
  const runtime::SteadyTime deadline = clock.now() + limit;
  for (auto& listener : group.listeners) {
    auto joining = listener->join();
    auto joined = co_await runtime::with_deadline(clock, deadline, std::move(joining));
    // Past the deadline the listener is aborted: its set cancels it.
    if (!joined) listener.reset();
  }
}

runtime::Awaitable<void> run_auxiliary_port_supervisor(SupervisorContext context,
                                                       runtime::WatchReceiver<bool> shutdown,
                                                       runtime::WatchReceiver<SettingsSnapshot> settings,
                                                       runtime::WatchReceiver<settings::LinkSettings> links) {
  Running running;
  bool ending = shutdown.borrow();
  while (!ending) {
    const SettingsSnapshot snapshot = settings.borrow_and_update();
    const settings::LinkSettings link_settings = links.borrow_and_update();
    auto report = follow_config(context, snapshot ? build_extended_report_config(*snapshot) : std::nullopt,
                                running.report, running.meta.running(), shutdown, &start_extended_report_group);
    co_await std::move(report);
    auto meta = follow_config(context, snapshot ? build_meta_port_config(*snapshot, link_settings) : std::nullopt,
                              running.meta, running.report.running(), shutdown, &start_meta_port_group);
    co_await std::move(meta);
    if (shutdown.borrow()) break;
    auto stop_branch = runtime::branch(shutdown.changed_source(), [](Changed&&) -> std::optional<bool> { return true; });
    auto settings_branch =
        runtime::branch(settings.changed_source(), [](Changed&& changed) -> std::optional<bool> { return !changed; });
    auto links_branch =
        runtime::branch(links.changed_source(), [](Changed&& changed) -> std::optional<bool> { return !changed; });
    ending = co_await runtime::select(std::move(stop_branch), std::move(settings_branch), std::move(links_branch));
  }
  // Both groups are told at once, then stopped one after the other.
  tell_stop(running.report.running());
  tell_stop(running.meta.running());
  for (auto* group : {&running.report.group, &running.meta.group}) {
    if (!*group) continue;
    auto stopping = stop_listener_group(std::move(**group), *context.clock, context.group_stop_limit);
    co_await std::move(stopping);
  }
}

}  // namespace brellix::auxiliary_ports

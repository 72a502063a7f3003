#include "upnp/supervisor.h"

#include "observability/event_line.h"
#include "reachability/external_address_task.h"
#include "reachability/port_verification.h"
#include "runtime/select.h"
#include "runtime/stop_wait.h"
#include "upnp/mapping.h"

namespace brellix::upnp {

std::optional<std::vector<std::uint16_t>> desired_upnp_ports(const settings::OpenNapSettings& settings) {
  if (!settings.upnp_enabled) return std::nullopt;
  std::vector<std::uint16_t> ports;
  for (const auto& endpoint : settings.endpoints) ports.push_back(endpoint.port);
  return ports;
}

runtime::Awaitable<void> run_upnp_mapping_task(UpnpTaskContext context, std::vector<std::uint16_t> ports,
                                               runtime::WatchReceiver<bool> stop) {
  if (ports.empty()) co_return;
  runtime::Clock& clock = *context.clock;
  bool stopped = false;
  while (!stopped) {
    // A stop while the pass runs skips its remaining exchanges.
    auto pass = [transport = context.transport, ports, stop] {
      return map_ports(*transport, ports, [&stop] { return stop.borrow(); });
    };
    auto ran = co_await runtime::run_blocking(*context.pool, std::move(pass));
    if (ran) {
      if (auto address = first_public_address(*ran)) {
        const auto adoption = reachability::record_gateway_external_address(*context.external, *address);
        if (adoption.changed) reachability::record_gateway_address_event(context.recorder, adoption.address);
      }
      for (const auto& result : *ran) {
        if (result.outcome == UpnpOutcome::Mapped) continue;
        observability::write_event_line("BRELLIX_UPNP_DEGRADED port={} result={}", result.port,
                                        outcome_word(result.outcome));
      }
    }
    stopped = co_await runtime::sleep_or_stop(clock, stop, clock.now() + context.renewal);
  }
  auto removal = [transport = context.transport, ports] { unmap_ports(*transport, ports); };
  (void)co_await runtime::run_blocking(*context.pool, std::move(removal));
}

runtime::Awaitable<void> stop_upnp_mapping(std::optional<RunningMapping> running) {
  if (!running) co_return;
  if (running->stop.receiver_count() > 0) running->stop.send(true);
  (void)co_await running->task->join();
}

runtime::Awaitable<void> run_upnp_supervisor(UpnpTaskContext context,
                                             runtime::WatchReceiver<SettingsSnapshot> settings,
                                             runtime::WatchReceiver<bool> shutdown) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::optional<RunningMapping> running;
  bool ending = shutdown.borrow();
  while (!ending) {
    const SettingsSnapshot snapshot = settings.borrow_and_update();
    const auto desired = snapshot ? desired_upnp_ports(*snapshot) : std::nullopt;
    const auto* current = running ? &running->ports : nullptr;
    const bool same = (!desired && current == nullptr) || (desired && current != nullptr && *desired == *current);
    if (!same) {
      auto previous = std::exchange(running, std::nullopt);
      co_await stop_upnp_mapping(std::move(previous));
      if (desired) {
        auto [stop_sender, stop_receiver] = runtime::make_watch(false);
        auto task = std::make_unique<runtime::TaskSet>(executor);
        task->spawn(run_upnp_mapping_task(context, *desired, std::move(stop_receiver)));
        running = RunningMapping{*desired, std::move(stop_sender), std::move(task)};
      }
    }
    using Changed = std::expected<void, runtime::WatchError>;
    auto settings_branch = runtime::branch(settings.changed_source(), [](Changed&& changed) -> std::optional<bool> {
      return !changed.has_value();
    });
    auto shutdown_branch = runtime::branch(shutdown.changed_source(), [&shutdown](Changed&& changed) -> std::optional<bool> {
      if (!changed || shutdown.borrow()) return true;
      return std::nullopt;
    });
    auto waiting = runtime::select(std::move(settings_branch), std::move(shutdown_branch));
    ending = co_await std::move(waiting);
  }
  auto last = std::exchange(running, std::nullopt);
  co_await stop_upnp_mapping(std::move(last));
}

}  // namespace brellix::upnp

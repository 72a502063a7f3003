#include "reachability/external_address_task.h"

#include "listener/sockets.h"
#include "observability/event_line.h"
#include "runtime/stop_wait.h"
#include "settings/store/snapshot_load.h"

namespace brellix::reachability {

void record_gateway_address_event(const observability::OperationRecorder& recorder, std::uint32_t address) {
  if (!recorder) return;
  observability::OperationEvent event;
  event.name = "local2global.external_address_upnp";
  event.category = observability::OperationCategory::Local2Global;
  event.with("address", format_ipv4(address));
  if (observability::record_operation_event(recorder, event) != observability::OperationQueueResult::Queued) {
    observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=local2global.external_address_upnp");
  }
}

std::optional<std::uint32_t> run_external_address_job(DetectedExternalAddress& record, LocalIpv6& ipv6,
                                                      const ServiceTransport& transport,
                                                      const std::optional<std::vector<settings::IpAddress>>& addresses) {
  std::optional<std::uint32_t> adopted;
  if (refresh_external_ipv4(record, transport)) adopted = record.address();
  if (addresses) detect_external_ipv6(ipv6, *addresses, transport);
  return adopted;
}

runtime::Awaitable<void> run_external_address_task(ExternalAddressTaskContext context,
                                                   std::chrono::seconds initial_delay) {
  runtime::Clock& clock = *context.clock;
  auto load = [database = context.database] { return settings::load_settings_snapshot(database); };
  bool stopped = co_await runtime::sleep_or_stop(clock, context.stop, clock.now() + initial_delay);
  while (!stopped) {
    auto first_load = load;
    auto loaded = co_await runtime::run_blocking(*context.pool, std::move(first_load));
    std::optional<std::vector<settings::IpAddress>> addresses;
    if (loaded && *loaded) {
      addresses = listener::listener_addresses((*loaded)->settings.endpoints, (*loaded)->settings.listen_ipv6);
    }
    auto job = [external = context.external, ipv6 = context.ipv6, transport = context.transport,
                addresses = std::move(addresses)] {
      return run_external_address_job(*external, *ipv6, *transport, addresses);
    };
    auto ran = co_await runtime::run_blocking(*context.pool, std::move(job));
    if (!ran) {
      observability::write_event_line("BRELLIX_EXTERNAL_ADDRESS_DEGRADED join error={}", runtime::describe(ran.error()));
    } else if (*ran) {
      record_gateway_address_event(context.recorder, **ran);
    }
    auto second_load = load;
    auto reloaded = co_await runtime::run_blocking(*context.pool, std::move(second_load));
    if (reloaded && *reloaded && context.name_check) {
      (void)co_await run_server_name_check_with(context.name_check, std::move((*reloaded)->settings));
    }
    stopped = co_await runtime::sleep_or_stop(clock, context.stop, clock.now() + std::chrono::seconds(21'600));
  }
}

}  // namespace brellix::reachability

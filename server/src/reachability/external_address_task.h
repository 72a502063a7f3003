// The external-address task: 30 s after start and then 21,600 s after each
// pass ends, it asks the dynamic-DNS service for the external IPv4 address
// (falling back to a gateway's report), observes the IPv6 standing, and runs
// the server-name check. The service exchanges run as one job on the
// blocking pool; the task itself is a coroutine that ends with its stop
// watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "observability/operation_log.h"
#include "persistence/main_database.h"
#include "reachability/external_address.h"
#include "reachability/local_ipv6.h"
#include "reachability/server_name_check.h"
#include "reachability/service_transport.h"
#include "runtime/clock.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"

namespace brellix::reachability {

// Records "local2global.external_address_upnp" with the address; prints
// "BRELLIX_OPERATION_LOG_DEGRADED event=local2global.external_address_upnp"
// when the event is not queued. Nothing without a recorder.
void record_gateway_address_event(const observability::OperationRecorder& recorder, std::uint32_t address);

struct ExternalAddressTaskContext {
  runtime::Clock* clock = nullptr;        // outlives the task
  runtime::BlockingPool* pool = nullptr;  // outlives the task
  runtime::WatchReceiver<bool> stop;
  persistence::MainDatabase database;
  std::shared_ptr<DetectedExternalAddress> external;
  std::shared_ptr<LocalIpv6> ipv6;
  std::shared_ptr<const ServiceTransport> transport;
  std::shared_ptr<ServerNameCheckService> name_check;
  observability::OperationRecorder recorder;  // may be null
};

// One pass's blocking job: the IPv4 refresh, then the IPv6 observation when
// the listener addresses are given; the gateway address when it was newly
// adopted.
std::optional<std::uint32_t> run_external_address_job(DetectedExternalAddress& record, LocalIpv6& ipv6,
                                                      const ServiceTransport& transport,
                                                      const std::optional<std::vector<settings::IpAddress>>& addresses);

runtime::Awaitable<void> run_external_address_task(ExternalAddressTaskContext context,
                                                   std::chrono::seconds initial_delay);

}  // namespace brellix::reachability

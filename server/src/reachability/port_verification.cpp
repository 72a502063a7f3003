#include "reachability/port_verification.h"

#include <algorithm>
#include <chrono>

namespace brellix::reachability {

std::vector<PortVerification> verify_ports(const PellarLinkHandle& handle, DetectedExternalAddress& record,
                                           const std::vector<std::uint16_t>& ports) {
  std::vector<std::uint16_t> distinct;
  for (const std::uint16_t port : ports) {
    if (port != 0 && std::find(distinct.begin(), distinct.end(), port) == distinct.end()) distinct.push_back(port);
  }
  std::vector<PortVerification> results;
  results.reserve(distinct.size());
  bool stopped = false;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const std::uint16_t port = distinct[i];
    if (i >= kPortsCheckedPerVerification || stopped) {
      results.push_back({port, PortCheckOutcome::NotChecked});
      continue;
    }
    if (!handle.port_checks->try_take_port_check_slot(std::chrono::steady_clock::now())) {
      stopped = true;
      results.push_back({port, PortCheckOutcome::RateLimited});
      continue;
    }
    const PortCheckOutcome outcome = check_port_over_ipv4(*handle.transport, port, record);
    if (outcome == PortCheckOutcome::RateLimited) {
      stopped = true;
      handle.port_checks->fill_port_check_window(std::chrono::steady_clock::now());
    }
    results.push_back({port, outcome});
  }
  return results;
}

GatewayAdoption record_gateway_external_address(DetectedExternalAddress& record, std::uint32_t address) {
  if (!is_public_ipv4(address)) return {false, address};
  return {record.adopt_gateway_report(address), address};
}

}  // namespace brellix::reachability

// The port verification (each listener port checked from outside through the
// dynamic-DNS service, within the process's shared rate window) and the
// gateway-reported address that may become the detected external address.
// `verify_ports` blocks (HTTPS exchanges): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "reachability/external_address.h"
#include "reachability/port_check.h"
#include "reachability/service_transport.h"

namespace brellix::reachability {

// At most this many checks per verification; later ports are not checked.
inline constexpr std::size_t kPortsCheckedPerVerification = 5;

struct PortVerification {
  std::uint16_t port = 0;
  PortCheckOutcome outcome = PortCheckOutcome::NotChecked;
  bool operator==(const PortVerification&) const = default;
};

// Port 0 and repeats dropped (first occurrence kept); the first five checked
// in order while the window admits them; a refusal by the window or a 429 of
// the service stops the rest (a 429 also fills the window for 600 s).
std::vector<PortVerification> verify_ports(const PellarLinkHandle& handle, DetectedExternalAddress& record,
                                           const std::vector<std::uint16_t>& ports);

struct GatewayAdoption {
  bool changed = false;
  std::uint32_t address = 0;
};

// A non-public address is ignored; otherwise see
// DetectedExternalAddress::adopt_gateway_report.
GatewayAdoption record_gateway_external_address(DetectedExternalAddress& record, std::uint32_t address);

}  // namespace brellix::reachability

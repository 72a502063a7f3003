// The port check through the dynamic-DNS service: the service connects back
// to a port and tells whether it was open. Shared by the link's IPv6
// reachability check and the port verification. Blocking (one HTTPS
// exchange): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reachability/external_address.h"
#include "reachability/service_transport.h"

namespace brellix::reachability {

enum class PortCheckOutcome : std::uint8_t { Reachable, Closed, Timeout, RateLimited, NotChecked, ProbeFailed };

// "reachable", "closed", "timeout", "rate_limited", "not_checked", "probe_failed".
std::string_view port_check_word(PortCheckOutcome outcome);

struct PortCheckResult {
  PortCheckOutcome outcome = PortCheckOutcome::ProbeFailed;
  std::optional<std::string> reported_address;  // the reply's `ip` ("" when absent or null)
};

// Sends `request` and reads its `PortCheckReply`; prints
// "BRELLIX_PORT_VERIFICATION_DEGRADED port=... status=..." for a status other
// than 200 and 429, with " body=unreadable" for a 200 that does not read.
PortCheckResult run_port_check(const ServiceTransport& transport, const ServiceRequest& request, std::uint16_t port);

// The IPv4 port check at the service's root; a public address it reports is
// adopted into `record` with the source word "port-check".
PortCheckOutcome check_port_over_ipv4(const ServiceTransport& transport, std::uint16_t port,
                                      DetectedExternalAddress& record);

}  // namespace brellix::reachability

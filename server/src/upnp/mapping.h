// Mapping the listener ports on the gateway: one discovery per pass, then
// one to three SOAP calls per port, each port with its outcome; the removal
// of the mappings; and the administration's view of a run with the port
// verification of each mapped port.
// Blocking (run on the blocking pool); nothing is kept between passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reachability/external_address.h"
#include "reachability/port_check.h"
#include "reachability/service_transport.h"
#include "upnp/igd.h"

namespace brellix::upnp {

inline constexpr std::size_t kMostPortsMapped = 8;
inline constexpr std::uint32_t kLeaseSeconds = 3600;

enum class UpnpOutcome : std::uint8_t { Mapped, MappedBehindNat, NoGateway, RefusedConflict, RefusedLease, Refused, Failed };

// "mapped", "mapped_behind_nat", "no_gateway", "refused_conflict",
// "refused_lease", "refused", "failed".
std::string_view outcome_word(UpnpOutcome outcome);

struct PortMapping {
  std::uint16_t port = 0;
  UpnpOutcome outcome = UpnpOutcome::Failed;
  // Mapped: the gateway's public address when it told one; behind NAT: the
  // address it told.
  std::optional<std::uint32_t> address;
  SoapFault fault;  // the refusals
  bool operator==(const PortMapping&) const = default;
};

// Asked before each gateway exchange; true skips the rest of the pass.
using StopCheck = std::function<bool()>;

// Non-zero ports, repeats dropped, the first kMostPortsMapped in order.
std::vector<std::uint16_t> ports_to_map(const std::vector<std::uint16_t>& ports);

PortMapping map_port(const UpnpTransport& transport, const GatewayService& service, std::uint32_t local_address,
                     std::uint16_t port);

// One pass: an entry per port handled, in order (the ports after a stop are
// left out).
std::vector<PortMapping> map_ports(const UpnpTransport& transport, const std::vector<std::uint16_t>& ports,
                                   const StopCheck& stop = {});

// The removal: one discovery, then DeletePortMapping for every port in
// order; results are not reported.
void unmap_ports(const UpnpTransport& transport, const std::vector<std::uint16_t>& ports);

// The first mapped port's public address, if any.
std::optional<std::uint32_t> first_public_address(const std::vector<PortMapping>& results);

struct VerifiedMapping {
  PortMapping mapping;
  reachability::PortCheckOutcome reachability = reachability::PortCheckOutcome::NotChecked;
};

// A pass, then the port verification of the handled ports in order.
std::vector<VerifiedMapping> map_ports_and_verify(const UpnpTransport& transport,
                                                  const std::vector<std::uint16_t>& ports,
                                                  const reachability::PellarLinkHandle& link,
                                                  reachability::DetectedExternalAddress& record);

struct UpnpPortView {
  std::optional<std::string> address;  // behind NAT only
  std::string_view outcome;
  std::string_view reachability;
  std::uint16_t port = 0;
};
std::vector<UpnpPortView> upnp_port_views(const std::vector<VerifiedMapping>& results);

}  // namespace brellix::upnp

#include "upnp/mapping.h"

#include <algorithm>

#include "reachability/port_verification.h"
#include "upnp/network.h"

namespace brellix::upnp {
namespace {

bool asked_to_stop(const StopCheck& stop) { return stop && stop(); }

std::vector<PortMapping> every_port(const std::vector<std::uint16_t>& ports, UpnpOutcome outcome) {
  std::vector<PortMapping> results;
  for (const auto port : ports) results.push_back({port, outcome, std::nullopt, {}});
  return results;
}

// The local address toward the gateway of the control URL.
std::optional<std::uint32_t> local_address_for(const GatewayService& service) {
  constexpr std::string_view kHttp = "http://";
  if (!std::string_view(service.control_url).starts_with(kHttp)) return std::nullopt;
  auto gateway = reachability::parse_ipv4(url_host(std::string_view(service.control_url).substr(kHttp.size())));
  if (!gateway) return std::nullopt;
  return local_address_toward(*gateway);
}

}  // namespace

std::string_view outcome_word(UpnpOutcome outcome) {
  switch (outcome) {
    case UpnpOutcome::Mapped:
      return "mapped";
    case UpnpOutcome::MappedBehindNat:
      return "mapped_behind_nat";
    case UpnpOutcome::NoGateway:
      return "no_gateway";
    case UpnpOutcome::RefusedConflict:
      return "refused_conflict";
    case UpnpOutcome::RefusedLease:
      return "refused_lease";
    case UpnpOutcome::Refused:
      return "refused";
    case UpnpOutcome::Failed:
      break;
  }
  return "failed";
}

std::vector<std::uint16_t> ports_to_map(const std::vector<std::uint16_t>& ports) {
  std::vector<std::uint16_t> kept;
  for (const auto port : ports) {
    if (kept.size() == kMostPortsMapped) break;
    if (port != 0 && std::find(kept.begin(), kept.end(), port) == kept.end()) kept.push_back(port);
  }
  return kept;
}

PortMapping map_port(const UpnpTransport& transport, const GatewayService& service, std::uint32_t local_address,
                     std::uint16_t port) {
  PortMapping result{port, UpnpOutcome::Mapped, std::nullopt, {}};
  auto fault = add_port_mapping(transport, service, port, local_address, kLeaseSeconds);
  // A gateway that takes only permanent mappings says so with 725.
  if (fault && fault->kind == FaultClass::Lease) fault = add_port_mapping(transport, service, port, local_address, 0);
  if (fault) {
    result.fault = *fault;
    result.outcome = fault->kind == FaultClass::Conflict ? UpnpOutcome::RefusedConflict
                     : fault->kind == FaultClass::Lease  ? UpnpOutcome::RefusedLease
                                                         : UpnpOutcome::Refused;
    return result;
  }
  if (auto external = get_external_address(transport, service)) {
    result.address = external->address;
    if (!external->is_public) result.outcome = UpnpOutcome::MappedBehindNat;
  }
  return result;
}

std::vector<PortMapping> map_ports(const UpnpTransport& transport, const std::vector<std::uint16_t>& ports,
                                   const StopCheck& stop) {
  const auto kept = ports_to_map(ports);
  if (kept.empty() || asked_to_stop(stop)) return {};
  auto service = discover_gateway(transport);
  if (!service) return every_port(kept, UpnpOutcome::NoGateway);
  auto local = local_address_for(*service);
  if (!local) return every_port(kept, UpnpOutcome::Failed);
  std::vector<PortMapping> results;
  for (const auto port : kept) {
    if (asked_to_stop(stop)) break;
    results.push_back(map_port(transport, *service, *local, port));
  }
  return results;
}

void unmap_ports(const UpnpTransport& transport, const std::vector<std::uint16_t>& ports) {
  const auto kept = ports_to_map(ports);
  if (kept.empty()) return;
  auto service = discover_gateway(transport);
  if (!service) return;
  for (const auto port : kept) (void)delete_port_mapping_at(transport, *service, port);
}

std::optional<std::uint32_t> first_public_address(const std::vector<PortMapping>& results) {
  for (const auto& result : results) {
    if (result.outcome == UpnpOutcome::Mapped && result.address) return result.address;
  }
  return std::nullopt;
}

std::vector<VerifiedMapping> map_ports_and_verify(const UpnpTransport& transport,
                                                  const std::vector<std::uint16_t>& ports,
                                                  const reachability::PellarLinkHandle& link,
                                                  reachability::DetectedExternalAddress& record) {
  const auto mapped = map_ports(transport, ports);
  std::vector<std::uint16_t> handled;
  for (const auto& result : mapped) handled.push_back(result.port);
  const auto verified = reachability::verify_ports(link, record, handled);
  std::vector<VerifiedMapping> results;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    VerifiedMapping entry{mapped[i], reachability::PortCheckOutcome::NotChecked};
    if (i < verified.size()) entry.reachability = verified[i].outcome;
    results.push_back(std::move(entry));
  }
  return results;
}

std::vector<UpnpPortView> upnp_port_views(const std::vector<VerifiedMapping>& results) {
  std::vector<UpnpPortView> views;
  for (const auto& result : results) {
    UpnpPortView view;
    if (result.mapping.outcome == UpnpOutcome::MappedBehindNat && result.mapping.address) {
      view.address = reachability::format_ipv4(*result.mapping.address);
    }
    view.outcome = outcome_word(result.mapping.outcome);
    view.reachability = reachability::port_check_word(result.reachability);
    view.port = result.mapping.port;
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace brellix::upnp

#include "reachability/local_ipv6.h"

#include <algorithm>
#include <tuple>

#include "observability/event_line.h"
#include "reachability/external_address.h"
#include "support/unicode.h"

namespace brellix::reachability {
namespace {

int suffix_rank(platform::SuffixKind kind) {
  switch (kind) {
    case platform::SuffixKind::Manual:
      return 0;
    case platform::SuffixKind::Dhcp:
      return 1;
    case platform::SuffixKind::LinkLayer:
      return 2;
    default:
      return 3;
  }
}

std::string host_of(std::string_view origin) {
  if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
  if (origin.starts_with('[')) {
    const auto close = origin.find(']');
    return std::string(origin.substr(0, close == std::string_view::npos ? origin.size() : close + 1));
  }
  return std::string(origin.substr(0, origin.find_first_of(":/")));
}

std::optional<Ipv6Bytes> parse_publishable(std::string_view text) {
  auto parsed = settings::parse_ip_address(support::trim_white_space(text));
  if (!parsed || parsed->family != settings::IpFamily::V6 || !is_publishable_ipv6(parsed->bytes)) return std::nullopt;
  return parsed->bytes;
}

}  // namespace

std::string_view local_state_text(LocalIpv6State::Kind kind) {
  switch (kind) {
    case LocalIpv6State::Kind::Available:
      return "available";
    case LocalIpv6State::Kind::None:
      return "none";
    case LocalIpv6State::Kind::NotListening:
      return "not_listening";
    case LocalIpv6State::Kind::Unsupported:
      break;
  }
  return "unsupported";
}

std::optional<LocalIpv6State> LocalIpv6::swap_local(const LocalIpv6State& state) {
  std::lock_guard lock(local_mutex_);
  return std::exchange(local_, state);
}

std::optional<LocalIpv6State> LocalIpv6::local() const {
  std::lock_guard lock(local_mutex_);
  return local_;
}

ExternalIpv6 LocalIpv6::swap_external(const ExternalIpv6& state) {
  std::lock_guard lock(external_mutex_);
  return std::exchange(external_, state);
}

ExternalIpv6 LocalIpv6::external() const {
  std::lock_guard lock(external_mutex_);
  return external_;
}

std::shared_ptr<LocalIpv6> new_local_ipv6() {
  return std::make_shared<LocalIpv6>(platform::make_system_adapter_source());
}

bool is_publishable_ipv6(const Ipv6Bytes& a) {
  if ((a[0] & 0xE0) != 0x20) return false;                                 // 2000::/3
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return false;  // 2001::/32
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return false;  // 2001:db8::/32
  if (a[0] == 0x20 && a[1] == 0x02) return false;                          // 2002::/16
  if (a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0x00) return false;  // 3fff::/20
  return true;
}

std::string format_ipv6(const Ipv6Bytes& address) {
  settings::IpAddress ip;
  ip.family = settings::IpFamily::V6;
  ip.bytes = address;
  return settings::format_ip_address(ip);
}

LocalIpv6State update_local_ipv6_state(LocalIpv6& ipv6, const std::vector<settings::IpAddress>& listen_addresses) {
  LocalIpv6State state{LocalIpv6State::Kind::NotListening, {}};
  std::vector<const settings::IpAddress*> v6;
  for (const auto& address : listen_addresses) {
    if (address.family == settings::IpFamily::V6) v6.push_back(&address);
  }
  if (!v6.empty()) {
    state.kind = LocalIpv6State::Kind::None;
    auto global = std::find_if(v6.begin(), v6.end(), [](const settings::IpAddress* a) { return is_publishable_ipv6(a->bytes); });
    const bool wildcard = std::any_of(v6.begin(), v6.end(), [](const settings::IpAddress* a) { return a->is_unspecified(); });
    if (global != v6.end()) {
      state = {LocalIpv6State::Kind::Available, (*global)->bytes};
    } else if (wildcard) {
      auto listed = ipv6.source().adapter_addresses();
      if (!listed) {
        state.kind = LocalIpv6State::Kind::Unsupported;
      } else {
        const platform::Ipv6AdapterAddress* best = nullptr;
        auto key = [](const platform::Ipv6AdapterAddress& r) {
          return std::make_tuple(r.has_ipv6_gateway ? 0 : 1, r.metric, suffix_rank(r.suffix_kind), r.address);
        };
        for (const auto& record : *listed) {
          if (!is_publishable_ipv6(record.address) || !record.preferred || !record.up || record.loopback_or_tunnel ||
              record.suffix_kind == platform::SuffixKind::Random) {
            continue;
          }
          if (best == nullptr || key(record) < key(*best)) best = &record;
        }
        if (best != nullptr) state = {LocalIpv6State::Kind::Available, best->address};
      }
    }
  }
  const auto previous = ipv6.swap_local(state);
  if (previous && !(*previous == state)) {
    observability::write_event_line(
        "BRELLIX_LOCAL_IPV6_CHANGED address6={} state={}",
        state.kind == LocalIpv6State::Kind::Available ? format_ipv6(state.address) : std::string("none"),
        local_state_text(state.kind));
  }
  return state;
}

void detect_external_ipv6(LocalIpv6& ipv6, const std::vector<settings::IpAddress>& listen_addresses,
                          const ServiceTransport& transport) {
  const LocalIpv6State local = update_local_ipv6_state(ipv6, listen_addresses);
  if (local.kind == LocalIpv6State::Kind::NotListening) return;
  ServiceRequest request = build_get_request(service_endpoints().ipv6_root + "/api/ip");
  request.family = AddressFamily::Ipv6Only;
  auto reply = transport.send(request);
  ExternalIpv6 observed;
  if (!reply) {
    observed.kind = ExternalIpv6::Kind::Unreachable;
  } else if (reply->status != 200) {
    observability::write_event_line("BRELLIX_EXTERNAL_IPV6_UNRESOLVED reason=Status({})", reply->status);
    return;
  } else {
    auto ip = read_ip_reply(reply->body);
    auto address = ip ? parse_publishable(*ip) : std::nullopt;
    if (!address) {
      observability::write_event_line("BRELLIX_EXTERNAL_IPV6_UNRESOLVED reason=Unusable");
      return;
    }
    observed = {ExternalIpv6::Kind::Observed, *address};
  }
  const ExternalIpv6 previous = ipv6.swap_external(observed);
  if (previous == observed) return;
  if (observed.kind == ExternalIpv6::Kind::Unreachable) {
    observability::write_event_line("BRELLIX_LOCAL_IPV6_NO_ROUTE service={}", host_of(service_endpoints().ipv6_root));
  } else if (local.kind == LocalIpv6State::Kind::Available && local.address != observed.address) {
    observability::write_event_line("BRELLIX_LOCAL_IPV6_MISMATCH address6={} observed6={}", format_ipv6(local.address),
                                    format_ipv6(observed.address));
  }
}

ExternalIpv6 read_observed_ipv6(const LocalIpv6& ipv6) { return ipv6.external(); }

}  // namespace brellix::reachability

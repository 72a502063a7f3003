#include "reachability/server_name_check.h"

#include <algorithm>

#include "listener/sockets.h"
#include "observability/event_line.h"
#include "settings/store/snapshot_load.h"

namespace brellix::reachability {
namespace {

std::uint32_t ipv4_of(const settings::IpAddress& address) {
  return std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
         std::uint32_t{address.bytes[2]} << 8 | address.bytes[3];
}

bool is_ipv4_mapped(const Ipv6Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) && bytes[10] == 0xFF &&
         bytes[11] == 0xFF;
}

template <typename T>
void push_distinct(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string joined_ipv4(const std::vector<std::uint32_t>& addresses) {
  std::string out;
  for (const auto address : addresses) {
    if (!out.empty()) out.push_back(',');
    out += format_ipv4(address);
  }
  return out;
}

std::string joined_ipv6(const std::vector<Ipv6Bytes>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out.push_back(',');
    out += format_ipv6(address);
  }
  return out;
}

}  // namespace

std::string_view verdict_word(Ipv4Verdict verdict) {
  switch (verdict) {
    case Ipv4Verdict::Match:
      return "match";
    case Ipv4Verdict::Mismatch:
      return "mismatch";
    case Ipv4Verdict::Private:
      return "private";
    case Ipv4Verdict::Unresolved:
      return "unresolved";
    case Ipv4Verdict::ExternalUnknown:
      break;
  }
  return "external_unknown";
}

std::string_view verdict_word(Ipv6Verdict verdict) {
  switch (verdict) {
    case Ipv6Verdict::Match:
      return "match";
    case Ipv6Verdict::Mismatch:
      return "mismatch";
    case Ipv6Verdict::NoAaaa:
      return "no_aaaa";
    case Ipv6Verdict::Stale:
      break;
  }
  return "stale";
}

Ipv4NameCheck check_server_name_ipv4(std::string host, const std::optional<std::vector<settings::IpAddress>>& resolved,
                                     std::optional<std::uint32_t> external) {
  Ipv4NameCheck check;
  check.host = std::move(host);
  check.external = external;
  if (resolved) {
    for (const auto& address : *resolved) {
      if (address.family == settings::IpFamily::V4) push_distinct(check.resolved, ipv4_of(address));
    }
  }
  if (check.resolved.empty()) {
    check.verdict = Ipv4Verdict::Unresolved;
  } else if (external && std::find(check.resolved.begin(), check.resolved.end(), *external) != check.resolved.end()) {
    check.verdict = Ipv4Verdict::Match;
  } else if (std::any_of(check.resolved.begin(), check.resolved.end(), is_public_ipv4)) {
    check.verdict = external ? Ipv4Verdict::Mismatch : Ipv4Verdict::ExternalUnknown;
  } else {
    check.verdict = Ipv4Verdict::Private;
  }
  return check;
}

std::optional<Ipv6NameCheck> check_server_name_ipv6(const std::optional<std::vector<settings::IpAddress>>& resolved,
                                                    const LocalIpv6State& local) {
  Ipv6NameCheck check;
  if (resolved) {
    for (const auto& address : *resolved) {
      if (address.family != settings::IpFamily::V6) continue;
      Ipv6Bytes bytes{};
      std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
      if (!is_ipv4_mapped(bytes)) push_distinct(check.resolved, bytes);
    }
  }
  switch (local.kind) {
    case LocalIpv6State::Kind::Available:
      check.local = local.address;
      if (check.resolved.empty()) {
        check.verdict = Ipv6Verdict::NoAaaa;
      } else if (std::find(check.resolved.begin(), check.resolved.end(), local.address) != check.resolved.end()) {
        check.verdict = Ipv6Verdict::Match;
      } else {
        check.verdict = Ipv6Verdict::Mismatch;
      }
      return check;
    case LocalIpv6State::Kind::None:
    case LocalIpv6State::Kind::NotListening:
      if (check.resolved.empty()) return std::nullopt;
      check.verdict = Ipv6Verdict::Stale;
      return check;
    case LocalIpv6State::Kind::Unsupported:
      break;
  }
  return std::nullopt;
}

std::uint8_t ServerNameCheckService::swap_ipv6_verdict(std::uint8_t verdict) {
  auto guard = ipv6_verdict_.lock_ignoring_poison();
  return std::exchange(*guard, verdict);
}

std::uint8_t ServerNameCheckService::swap_ipv4_verdict(std::uint8_t verdict) {
  auto guard = ipv4_verdict_.lock_ignoring_poison();
  return std::exchange(*guard, verdict);
}

bool record_server_name_check(ServerNameCheckService& service, const ServerNameCheck& check) {
  bool written = false;
  {
    const auto& ipv6 = check.ipv6;
    const std::uint8_t now = ipv6 ? static_cast<std::uint8_t>(ipv6->verdict) : kNoVerdict;
    const std::uint8_t before = service.swap_ipv6_verdict(now);
    if (ipv6 && (ipv6->verdict == Ipv6Verdict::Mismatch || ipv6->verdict == Ipv6Verdict::Stale) && before != now) {
      observability::write_event_line(
          "BRELLIX_SERVER_NAME_IPV6_MISMATCH host={} verdict={} resolved6={} address6={}", check.ipv4.host,
          verdict_word(ipv6->verdict), joined_ipv6(ipv6->resolved),
          ipv6->local ? format_ipv6(*ipv6->local) : std::string("none"));
      written = true;
    }
  }
  const auto& ipv4 = check.ipv4;
  const auto now = static_cast<std::uint8_t>(ipv4.verdict);
  const std::uint8_t before = service.swap_ipv4_verdict(now);
  if ((ipv4.verdict == Ipv4Verdict::Mismatch || ipv4.verdict == Ipv4Verdict::Private) && before != now) {
    observability::write_event_line("BRELLIX_SERVER_NAME_MISMATCH host={} verdict={} resolved={} external={}", ipv4.host,
                                    verdict_word(ipv4.verdict), joined_ipv4(ipv4.resolved),
                                    ipv4.external ? format_ipv4(*ipv4.external) : std::string("none"));
    written = true;
  }
  return written;
}

runtime::Awaitable<std::optional<ServerNameCheck>> run_server_name_check(
    std::shared_ptr<ServerNameCheckService> service) {
  auto load = [database = service->database()] { return settings::load_settings_snapshot(database); };
  auto loaded = co_await runtime::run_blocking(service->pool(), std::move(load));
  if (!loaded || !*loaded) co_return std::nullopt;
  co_return co_await run_server_name_check_with(service, std::move((*loaded)->settings));
}

runtime::Awaitable<ServerNameCheck> run_server_name_check_with(std::shared_ptr<ServerNameCheckService> service,
                                                               settings::OpenNapSettings settings) {
  std::optional<std::uint32_t> external;
  if (settings.local2global_external_address) {
    const auto& octets = settings.local2global_external_address->octets;
    external = std::uint32_t{octets[0]} << 24 | std::uint32_t{octets[1]} << 16 | std::uint32_t{octets[2]} << 8 |
               octets[3];
  } else if (const std::uint32_t detected = service->external().address(); detected != 0) {
    external = detected;
  }
  auto refresh = [service, addresses = listener::listener_addresses(settings.endpoints, settings.listen_ipv6)] {
    return update_local_ipv6_state(service->ipv6(), addresses);
  };
  auto refreshed = co_await runtime::run_blocking(service->pool(), std::move(refresh));
  const LocalIpv6State local = refreshed ? *refreshed : LocalIpv6State{LocalIpv6State::Kind::Unsupported, {}};
  std::string host = settings.server_fqdn;
  std::optional<std::vector<settings::IpAddress>> resolved;
  if (auto literal = settings::parse_ip_address(host)) {
    resolved.emplace().push_back(*literal);
  } else if (service->resolver()) {
    resolved = co_await service->resolver()(host);
  }
  ServerNameCheck check;
  check.ipv6 = check_server_name_ipv6(resolved, local);
  check.ipv4 = check_server_name_ipv4(std::move(host), resolved, external);
  record_server_name_check(*service, check);
  co_return check;
}

}  // namespace brellix::reachability

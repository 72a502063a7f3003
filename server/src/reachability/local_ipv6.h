// The server's IPv6 standing: the local state (which global IPv6 address of
// this host the server can be reached under, if it listens on IPv6 at all)
// and the observed state (the address the dynamic-DNS service saw).
// `LocalIpv6` is built once per run and shared; each of its two states sits
// behind its own mutex (leaf locks, held only to swap a value), and event
// lines are printed after release. The operations block (adapter listing,
// one HTTPS exchange): run them on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_addresses.h"
#include "reachability/service_transport.h"
#include "settings/store/ip_address.h"

namespace brellix::reachability {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct LocalIpv6State {
  enum class Kind : std::uint8_t { Available, None, NotListening, Unsupported };
  Kind kind = Kind::None;
  Ipv6Bytes address{};  // Available only
  bool operator==(const LocalIpv6State& other) const {
    return kind == other.kind && (kind != Kind::Available || address == other.address);
  }
};
// "available", "none", "not_listening", "unsupported".
std::string_view local_state_text(LocalIpv6State::Kind kind);

struct ExternalIpv6 {
  enum class Kind : std::uint8_t { Unknown, Observed, Unreachable };
  Kind kind = Kind::Unknown;
  Ipv6Bytes address{};  // Observed only
  bool operator==(const ExternalIpv6& other) const {
    return kind == other.kind && (kind != Kind::Observed || address == other.address);
  }
};

class LocalIpv6 {
 public:
  explicit LocalIpv6(std::shared_ptr<platform::AdapterAddressSource> source) : source_(std::move(source)) {}

  platform::AdapterAddressSource& source() const { return *source_; }
  // Replaces the local state; the previous one (none before the first call).
  std::optional<LocalIpv6State> swap_local(const LocalIpv6State& state);
  std::optional<LocalIpv6State> local() const;
  ExternalIpv6 swap_external(const ExternalIpv6& state);
  ExternalIpv6 external() const;

 private:
  std::shared_ptr<platform::AdapterAddressSource> source_;
  mutable std::mutex local_mutex_;
  std::optional<LocalIpv6State> local_;
  mutable std::mutex external_mutex_;
  ExternalIpv6 external_;
};

// With the rtnetlink adapter source.
std::shared_ptr<LocalIpv6> new_local_ipv6();

// Inside 2000::/3 and outside 2001::/32, 2001:db8::/32, 2002::/16, 3fff::/20.
bool is_publishable_ipv6(const Ipv6Bytes& address);
std::string format_ipv6(const Ipv6Bytes& address);

// Decides, stores and (on a change after the first) reports the local state
// for the listen addresses: "BRELLIX_LOCAL_IPV6_CHANGED address6=... state=...".
LocalIpv6State update_local_ipv6_state(LocalIpv6& ipv6, const std::vector<settings::IpAddress>& listen_addresses);

// Refreshes the local state and, unless not listening, asks the service's
// IPv6 host for "/api/ip" over IPv6: a transport failure records
// Unreachable (printing "BRELLIX_LOCAL_IPV6_NO_ROUTE service=..." on a
// change); a status other than 200 or an unusable body prints
// "BRELLIX_EXTERNAL_IPV6_UNRESOLVED reason=..." and keeps the previous
// observation; an observation differing from the available local address
// prints "BRELLIX_LOCAL_IPV6_MISMATCH ..." on a change.
void detect_external_ipv6(LocalIpv6& ipv6, const std::vector<settings::IpAddress>& listen_addresses,
                          const ServiceTransport& transport);

ExternalIpv6 read_observed_ipv6(const LocalIpv6& ipv6);

}  // namespace brellix::reachability

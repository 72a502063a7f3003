// The IPv6 unicast addresses of this host's network adapters, with what the
// choice of a publishable address needs to know of each: the adapter's state
// and kind, its default route and how the address came to be.
// The Linux source reads them over rtnetlink; tests use their own source.
// A source may be called from any thread; each call opens its own socket.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace brellix::platform {

// How the address was formed, ranked for the choice (Manual first);
// Random (temporary privacy addresses) is never chosen.
enum class SuffixKind : std::uint8_t { Manual, Dhcp, LinkLayer, Random, Other };

struct Ipv6AdapterAddress {
  std::array<std::uint8_t, 16> address{};
  std::uint32_t metric = 0;  // the adapter's IPv6 default-route metric
  SuffixKind suffix_kind = SuffixKind::Other;
  bool preferred = false;           // not tentative, deprecated or failed in duplicate detection
  bool up = false;                  // the adapter is up and running
  bool loopback_or_tunnel = false;  // a loopback or tunnel adapter
  bool has_ipv6_gateway = false;    // the adapter carries an IPv6 default route
  bool operator==(const Ipv6AdapterAddress&) const = default;
};

class AdapterAddressSource {
 public:
  virtual ~AdapterAddressSource() = default;
  // Every IPv6 unicast address of every adapter; none ("unsupported") when
  // the addresses cannot be listed on this system.
  virtual std::optional<std::vector<Ipv6AdapterAddress>> adapter_addresses() = 0;
};

// The rtnetlink source: temporary addresses are Random, permanent ones
// Manual, a /128 with a lifetime Dhcp, other kernel-made ones LinkLayer.
// Up, loopback and tunnel come from the link; gateway and metric from the
// IPv6 default route of the main table (an adapter without one has metric
// 4294967295). Unsupported when the netlink socket cannot be opened or a
// listing fails.
std::shared_ptr<AdapterAddressSource> make_system_adapter_source();

}  // namespace brellix::platform

// The server's external IPv4 address as the network sees it: one record per
// process, and the lookup at the dynamic-DNS service that fills it.
// DetectedExternalAddress is guarded by its own mutex (a leaf lock): compare
// and adopt is one step, and no reader sees a new address with an old
// source. The lookups block (one HTTPS exchange): run them on the blocking
// pool.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "reachability/service_transport.h"

namespace brellix::reachability {

// Where the detected address came from.
enum class AddressSource : std::uint8_t { None = 0, Service = 1, Gateway = 2 };

struct ExternalAddressSnapshot {
  std::uint32_t address = 0;       // first octet most significant; 0 while unknown
  std::uint32_t upnp_address = 0;  // the gateway's last report; 0 while none
  std::uint8_t lookup_outcome = 0; // 0 never tried, 1 the service told it, 2 it could not
  AddressSource source = AddressSource::None;
  bool operator==(const ExternalAddressSnapshot&) const = default;
};

class DetectedExternalAddress {
 public:
  ExternalAddressSnapshot snapshot() const;
  std::uint32_t address() const { return snapshot().address; }

  // Adopts an address the service reported: address, outcome 1, source 1;
  // prints "BRELLIX_EXTERNAL_ADDRESS_DETECTED address={} source={word}" when
  // the address was unknown or another one.
  void adopt_service_address(std::uint32_t address, std::string_view source_word);
  // The lookup failed: outcome 2; answers the address kept (0 for none).
  std::uint32_t mark_lookup_failed();
  // Falls back to the gateway's address (source 2) unless it already is the
  // detected one from the gateway; true when it was adopted.
  bool adopt_gateway_fallback(std::uint32_t& adopted);
  // A public address a gateway reported: kept as the gateway's report and,
  // once the service could not tell the address (outcome 2), made the
  // detected one with source 2 unless it already is; prints
  // "BRELLIX_EXTERNAL_ADDRESS_DETECTED address={} source=upnp" under the
  // lock when it changed. True when it changed.
  bool adopt_gateway_report(std::uint32_t address);

 private:
  mutable std::mutex mutex_;
  ExternalAddressSnapshot state_;
};

// Dotted decimal (white space around it trimmed) of a public address: not
// 0.0.0.0, 255.255.255.255, 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16,
// 100.64/10, the documentation networks, 224/4 or 240/4.
std::optional<std::uint32_t> parse_public_ipv4(std::string_view text);
bool is_public_ipv4(std::uint32_t address);
// Dotted decimal exactly, nothing around it.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// Why a lookup gave no address.
struct IpLookupError {
  enum class Kind : std::uint8_t { Unreachable, Status, Unusable };
  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0;
};
// IPv4 line reason: "unreachable", "status-503", "unusable".
std::string ipv4_reason_text(const IpLookupError& error);

// The `ip` text of an `IpReply` body (object or one-element array); none
// when the body does not read.
std::optional<std::string> read_ip_reply(std::string_view body);

// One GET of the service's "/api/ip" over IPv4.
std::expected<std::uint32_t, IpLookupError> lookup_external_ipv4(const ServiceTransport& transport);

// One refresh of the record (see the event lines in the source); true when
// the gateway's address was newly adopted as the fallback.
bool refresh_external_ipv4(DetectedExternalAddress& record, const ServiceTransport& transport);

}  // namespace brellix::reachability

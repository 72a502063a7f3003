#include "reachability/external_address.h"

#include <array>

#include "observability/event_line.h"
#include "settings/document_reader.h"
#include "settings/store/ip_address.h"
#include "support/unicode.h"

namespace brellix::reachability {
namespace {

struct IpReply {
  std::string ip;
  bool operator==(const IpReply&) const = default;
};
constexpr std::array kIpReplyFields{
    settings::field<&IpReply::ip>("ip", settings::Presence::Required),
};
const settings::DocumentShape kIpReplyShape{"IpReply", kIpReplyFields, {}, settings::UnknownKeys::Skip};

bool in(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace

ExternalAddressSnapshot DetectedExternalAddress::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void DetectedExternalAddress::adopt_service_address(std::uint32_t address, std::string_view source_word) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = state_.address == 0 || state_.address != address;
    state_.address = address;
    state_.lookup_outcome = 1;
    state_.source = AddressSource::Service;
  }
  if (changed) {
    observability::write_event_line("BRELLIX_EXTERNAL_ADDRESS_DETECTED address={} source={}", format_ipv4(address),
                                    source_word);
  }
}

std::uint32_t DetectedExternalAddress::mark_lookup_failed() {
  std::lock_guard lock(mutex_);
  state_.lookup_outcome = 2;
  return state_.address;
}

bool DetectedExternalAddress::adopt_gateway_fallback(std::uint32_t& adopted) {
  std::lock_guard lock(mutex_);
  if (state_.upnp_address == 0) return false;
  if (state_.upnp_address == state_.address && state_.source == AddressSource::Gateway) return false;
  state_.address = state_.upnp_address;
  state_.source = AddressSource::Gateway;
  adopted = state_.address;
  return true;
}

bool is_public_ipv4(std::uint32_t a) {
  if (a == 0 || a == 0xFFFFFFFFu) return false;
  constexpr std::array<std::pair<std::uint32_t, int>, 11> kNotPublic{{
      {v4(10, 0, 0, 0), 8},
      {v4(127, 0, 0, 0), 8},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 168, 0, 0), 16},
      {v4(169, 254, 0, 0), 16},
      {v4(100, 64, 0, 0), 10},
      {v4(192, 0, 2, 0), 24},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4},
  }};
  for (const auto& [network, prefix] : kNotPublic) {
    if (in(a, network, prefix)) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parsed = settings::parse_ip_address(text);
  if (!parsed || parsed->family != settings::IpFamily::V4) return std::nullopt;
  return v4(parsed->bytes[0], parsed->bytes[1], parsed->bytes[2], parsed->bytes[3]);
}

bool DetectedExternalAddress::adopt_gateway_report(std::uint32_t address) {
  std::lock_guard lock(mutex_);
  state_.upnp_address = address;
  if (state_.lookup_outcome != 2) return false;
  if (state_.address == address && state_.source == AddressSource::Gateway) return false;
  state_.address = address;
  state_.source = AddressSource::Gateway;
  observability::write_event_line("BRELLIX_EXTERNAL_ADDRESS_DETECTED address={} source=upnp", format_ipv4(address));
  return true;
}

std::optional<std::uint32_t> parse_public_ipv4(std::string_view text) {
  auto address = parse_ipv4(support::trim_white_space(text));
  if (!address || !is_public_ipv4(*address)) return std::nullopt;
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string ipv4_reason_text(const IpLookupError& error) {
  switch (error.kind) {
    case IpLookupError::Kind::Unreachable:
      return "unreachable";
    case IpLookupError::Kind::Status:
      return "status-" + std::to_string(error.status);
    case IpLookupError::Kind::Unusable:
      break;
  }
  return "unusable";
}

std::optional<std::string> read_ip_reply(std::string_view body) {
  auto read = settings::read_document_from_text<IpReply>(body, kIpReplyShape);
  if (!read) return std::nullopt;
  return std::move(read->ip);
}

std::expected<std::uint32_t, IpLookupError> lookup_external_ipv4(const ServiceTransport& transport) {
  auto reply = transport.send(build_ip_request());
  if (!reply) return std::unexpected(IpLookupError{});
  if (reply->status != 200) return std::unexpected(IpLookupError{IpLookupError::Kind::Status, reply->status});
  auto ip = read_ip_reply(reply->body);
  std::optional<std::uint32_t> address = ip ? parse_public_ipv4(*ip) : std::nullopt;
  if (!address) return std::unexpected(IpLookupError{IpLookupError::Kind::Unusable, 0});
  return *address;
}

bool refresh_external_ipv4(DetectedExternalAddress& record, const ServiceTransport& transport) {
  auto found = lookup_external_ipv4(transport);
  if (found) {
    record.adopt_service_address(*found, "ip-lookup");
    return false;
  }
  const std::uint32_t kept = record.mark_lookup_failed();
  observability::write_event_line("BRELLIX_EXTERNAL_ADDRESS_UNRESOLVED reason={} keeping={}",
                                  ipv4_reason_text(found.error()), kept == 0 ? std::string("none") : format_ipv4(kept));
  std::uint32_t adopted = 0;
  if (!record.adopt_gateway_fallback(adopted)) return false;
  observability::write_event_line("BRELLIX_EXTERNAL_ADDRESS_DETECTED address={} source=upnp", format_ipv4(adopted));
  return true;
}

}  // namespace brellix::reachability

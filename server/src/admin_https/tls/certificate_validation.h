// The check a certificate for remote administrators passes before it may
// serve a TLS handshake: the PEM chain and key received from the dynamic-DNS
// service must be well formed, current at the given moment, issued for the
// host name and paired with their key. A certificate that passes yields
// what the TLS side installs (the certified key), its fingerprint and its
// validity window. No trust anchor or revocation is consulted.
//
// Also the small DER reader that finds a certificate's validity window
// without a full parser, usable for any X.509 certificate.
// Pure functions without I/O or logging; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "features/administration/admin_certificates.h"

namespace brellix::admin_https::tls {

// Stored and reported by their codes.
enum class AdminCertificateError : std::uint8_t {
  Invalid = 0,
  KeyMismatch = 1,
  Expired = 2,
  NotYetValid = 3,
  HostMismatch = 4,
};

struct ValidatedCertificate {
  std::string fingerprint;  // SHA-256 of the first certificate's DER, 64 lower-case hex digits
  features::AdminCertifiedKeyHandle certified_key;  // the whole chain with its signing key
  std::int64_t not_before = 0;                     // Unix seconds
  std::int64_t not_after = 0;                      // Unix seconds, exclusive
};

// The checks run in a fixed order and the first failing one decides: the
// chain, the validity window, the time (current from not_before inclusive
// to not_after exclusive), the host name, the certificate's form, the
// certificate's names, the key and the key's match.
std::expected<ValidatedCertificate, AdminCertificateError> validate_admin_certificate(std::string_view chain_pem,
                                                                                      std::string_view key_pem,
                                                                                      std::string_view host_name,
                                                                                      std::int64_t now);

struct CertificateValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};
// notBefore and notAfter of one DER certificate; none when its structure up
// to the validity is not as X.509 has it or a time does not convert.
std::optional<CertificateValidity> read_certificate_validity(std::span<const std::uint8_t> der);

struct DerElement {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> rest;  // what follows the element
};
// The first element: a short length, or 1 to 4 big-endian length bytes
// (not the indefinite form); the element must fit the input.
std::optional<DerElement> read_der_element(std::span<const std::uint8_t> input);

// UTCTime (tag 23, "YYMMDDhhmmssZ", years below 50 are 20YY) or
// GeneralizedTime (tag 24, "YYYYMMDDhhmmssZ") as Unix seconds; no fractions,
// no offsets, no leap second.
std::optional<std::int64_t> parse_asn1_time(std::uint8_t tag, std::span<const std::uint8_t> content);

}  // namespace brellix::admin_https::tls

// The client listener's self-signed certificate: read at every start from
// the settings section `open_nap_tls_certificate` (certificate DER and
// PKCS#8 key DER, both sealed under the application secret), and created
// anew when the stored one is missing, unreadable or expired.
// Runs synchronously on the caller's thread (database work and key
// generation: call it on the blocking pool); no state is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "open_nap_tls/resolver.h"
#include "persistence/main_database.h"

namespace brellix::open_nap_tls {

inline constexpr std::string_view kSelfSignedSection = "open_nap_tls_certificate";
inline constexpr std::string_view kSelfSignedUpdatedBy = "zozi-diz-tls";
inline constexpr std::string_view kKeyMismatchText = "the generated key does not match the certificate";

// Why the certificate could not be had: it could not be stored (the
// database, the application secret or the sealing failed) or not be
// generated; `detail` is the cause's own text.
struct SelfSignedCertificateError {
  enum class Kind : std::uint8_t { Storage, Generation };
  Kind kind = Kind::Storage;
  std::string detail;
};
// "the self-signed certificate could not be stored: {detail}", "the
// self-signed certificate could not be generated: {detail}".
std::string describe(const SelfSignedCertificateError& error);

// The stored certificate while now < its notAfter; otherwise a new P-256
// certificate for CN "Brellix Server", valid from now - 1 day to now + 3650
// days, stored over the old row and announced by one
// "BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason=... fingerprint=..." line.
// An error when the database cannot be read or the new certificate cannot be
// made or stored.
std::expected<SelfSignedCertificate, SelfSignedCertificateError> load_or_create_self_signed_certificate(
    const persistence::MainDatabase& database, std::int64_t now);

// Serialises `json_text` into the section's row (revision 1, then +1 on
// every replacement) with `updated_by`.
persistence::PersistenceResult<void> upsert_settings_section_value(persistence::Connection& connection,
                                                                   std::string_view section,
                                                                   std::string_view json_text,
                                                                   std::string_view updated_by);

}  // namespace brellix::open_nap_tls

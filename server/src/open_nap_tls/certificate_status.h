// The client listener's certificate status as the administration shows it:
// whether clients can be offered TLS and, when they can, which certificate
// they will see (its kind, its SHA-256 fingerprint and its expiry). The
// runtime bootstrap hands it to the settings control's client TLS link.
// Thread-safety: the state's switch is an atomic and the resolver locks for
// itself; the status is computed on a stable copy of the chosen entry, after
// the resolver's lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "open_nap_tls/resolver.h"
#include "settings/store/settings_control.h"

namespace brellix::open_nap_tls {

// The client TLS state: the switch that the settings' OpenNap TLS link sets
// and the listener's certificate resolver.
struct ClientTlsState {
  std::shared_ptr<const std::atomic<bool>> enabled;
  std::shared_ptr<OpenNapResolver> resolver;
};

// "disabled" while the switch is off (or absent); "not_ready" when no
// certificate is in force at `now` (Unix seconds) or its validity cannot be
// read; otherwise "ready" with the certificate. Never fails.
settings::ClientTlsCertificateStatus client_tls_certificate_status(const ClientTlsState& state, std::int64_t now);

// "2026-10-17T09:30:00Z"; the empty text for a year outside 0 to 9999.
std::string format_utc_timestamp(std::int64_t unix_seconds);

}  // namespace brellix::open_nap_tls

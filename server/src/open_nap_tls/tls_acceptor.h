// The client listener's TLS acceptor source: the server configuration
// (TLS 1.3 and 1.2, no client authentication, the certificate chosen per
// handshake by the resolver) with the resolver and whether a certificate
// was loaded at start. Built once at start, shared by every connection.
// The OpenSSL configuration stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "open_nap_tls/resolver.h"

namespace brellix::open_nap_tls {

class TlsServerConfig;

struct TlsAcceptorSource {
  std::shared_ptr<OpenNapResolver> resolver;
  std::shared_ptr<TlsServerConfig> configuration;
  bool loaded = false;
};

// Nothing when the TLS library refuses the configuration.
std::shared_ptr<TlsAcceptorSource> build_client_tls_config(std::shared_ptr<OpenNapResolver> resolver, bool loaded);

// The configuration when the source exists, a certificate was loaded and the
// resolver has one valid at `now` (Unix seconds); otherwise nothing.
std::shared_ptr<TlsServerConfig> tls_acceptor_at(const TlsAcceptorSource* source, std::int64_t now);

// Unix seconds of a wall-clock time: 0 before 1970, capped at the largest
// signed 64-bit value.
std::int64_t unix_now_seconds(std::chrono::system_clock::time_point now);

}  // namespace brellix::open_nap_tls

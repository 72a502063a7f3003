// The runtime bootstrap's step for the client listener's TLS: the
// self-signed certificate read or created, the resolver over it and the
// administration certificate state, and the server configuration.
// Failures are logged here and leave the server without TLS (9210 is then
// never accepted); they never stop the start. Blocking: call it on the
// blocking pool.
#pragma once

#include <cstdint>
#include <memory>

#include "open_nap_tls/resolver.h"
#include "open_nap_tls/tls_acceptor.h"
#include "persistence/main_database.h"

namespace brellix::open_nap_tls {

// Writes "BRELLIX_OPEN_NAP_TLS_DEGRADED stage=self-signed error=..." when the
// certificate cannot be had (the source then has no certificate loaded),
// and "BRELLIX_OPEN_NAP_TLS_DEGRADED stage=server-config" with a null
// result when the configuration cannot be built.
std::shared_ptr<TlsAcceptorSource> prepare_client_tls(const persistence::MainDatabase& database, std::int64_t now,
                                                      std::shared_ptr<AdminCertificateState> admin_state);

}  // namespace brellix::open_nap_tls

#include "open_nap_tls/client_tls.h"

#include "observability/event_line.h"
#include "open_nap_tls/self_signed.h"

namespace brellix::open_nap_tls {

std::shared_ptr<TlsAcceptorSource> prepare_client_tls(const persistence::MainDatabase& database, std::int64_t now,
                                                      std::shared_ptr<AdminCertificateState> admin_state) {
  std::optional<SelfSignedCertificate> self_signed;
  auto certificate = load_or_create_self_signed_certificate(database, now);
  if (certificate) {
    self_signed = std::move(*certificate);
  } else {
    observability::write_event_line("BRELLIX_OPEN_NAP_TLS_DEGRADED stage=self-signed error={}", describe(certificate.error()));
  }
  const bool loaded = self_signed.has_value();
  auto resolver = std::make_shared<OpenNapResolver>(std::move(self_signed), std::move(admin_state));
  auto source = build_client_tls_config(std::move(resolver), loaded);
  if (!source) observability::write_event_line("BRELLIX_OPEN_NAP_TLS_DEGRADED stage=server-config");
  return source;
}

}  // namespace brellix::open_nap_tls

// The client listener's certificate resolver: the self-signed default
// certificate of the OpenNap client listener and the administration
// certificate state, whose issued certificates it prefers. Every STARTTLS
// handshake asks it for the certificate valid now.
// Thread-safety: the default and the state it reads never change after
// construction; the state's installed set has its own read-write lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "open_nap_tls/certified_key.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::open_nap_tls {

// The client listener's own certificate, read or created at start.
struct SelfSignedCertificate {
  std::string fingerprint;  // lower-case hex SHA-256 of the DER
  std::shared_ptr<const CertifiedKey> certified_key;
  std::int64_t not_after = 0;  // Unix seconds
};

// One issued administration certificate as it is installed.
struct InstalledCertificate {
  std::string host;
  std::string fingerprint;
  std::int64_t not_after = 0;
  std::shared_ptr<const CertifiedKey> certified_key;
};

struct InstalledCertificateSet {
  std::vector<InstalledCertificate> certificates;  // installed order
  std::string primary_host;
};

// The shared administration certificate state, created empty at start.
// The certificate lifecycle replaces the installed set; handshakes read it.
class AdminCertificateState {
 public:
  void install_certificate_set(std::optional<InstalledCertificateSet> set);

  // The primary host's certificate while now < notAfter, else the first
  // installed one, in installed order, with now < notAfter.
  std::optional<InstalledCertificate> pick_installed_certificate(std::int64_t now);

  // The installed (host, fingerprint, notAfter) list and the primary; none
  // while nothing was ever installed. Certified keys are left out.
  std::optional<InstalledCertificateSet> installed_certificates();
  // The fingerprint installed for exactly that host name.
  std::optional<std::string> installed_fingerprint(std::string_view host);

 private:
  runtime::PoisonableSharedMutex<std::optional<InstalledCertificateSet>> installed_;
};

enum class CertificateChoice : std::uint8_t { Issued = 0, SelfSigned = 1, None = 2 };

class OpenNapResolver {
 public:
  // Without an administration state nothing is served, not even the default.
  OpenNapResolver(std::optional<SelfSignedCertificate> self_signed, std::shared_ptr<AdminCertificateState> admin_state)
      : self_signed_(std::move(self_signed)), admin_state_(std::move(admin_state)) {}

  const std::optional<SelfSignedCertificate>& self_signed() const { return self_signed_; }

  // An issued certificate valid at `now` (Unix seconds), else the default
  // while now < its notAfter, else none.
  std::pair<CertificateChoice, std::shared_ptr<const CertifiedKey>> select_current_certificate(std::int64_t now);

 private:
  const std::optional<SelfSignedCertificate> self_signed_;
  const std::shared_ptr<AdminCertificateState> admin_state_;
};

}  // namespace brellix::open_nap_tls

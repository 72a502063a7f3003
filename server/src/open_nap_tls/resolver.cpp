#include "open_nap_tls/resolver.h"

namespace brellix::open_nap_tls {

void AdminCertificateState::install_certificate_set(std::optional<InstalledCertificateSet> set) {
  auto guard = installed_.write();
  if (!guard) return;
  **guard = std::move(set);
}

std::optional<InstalledCertificate> AdminCertificateState::pick_installed_certificate(std::int64_t now) {
  auto guard = installed_.read_ignoring_poison();
  if (!*guard) return std::nullopt;
  const InstalledCertificateSet& set = **guard;
  for (const auto& certificate : set.certificates) {
    if (certificate.host == set.primary_host && now < certificate.not_after) return certificate;
  }
  for (const auto& certificate : set.certificates) {
    if (now < certificate.not_after) return certificate;
  }
  return std::nullopt;
}

std::optional<InstalledCertificateSet> AdminCertificateState::installed_certificates() {
  auto guard = installed_.read_ignoring_poison();
  if (!*guard) return std::nullopt;
  InstalledCertificateSet copy;
  copy.primary_host = (*guard)->primary_host;
  for (const auto& certificate : (*guard)->certificates) {
    copy.certificates.push_back(InstalledCertificate{certificate.host, certificate.fingerprint, certificate.not_after, nullptr});
  }
  return copy;
}

std::optional<std::string> AdminCertificateState::installed_fingerprint(std::string_view host) {
  auto guard = installed_.read_ignoring_poison();
  if (!*guard) return std::nullopt;
  for (const auto& certificate : (*guard)->certificates) {
    if (certificate.host == host) return certificate.fingerprint;
  }
  return std::nullopt;
}

std::pair<CertificateChoice, std::shared_ptr<const CertifiedKey>> OpenNapResolver::select_current_certificate(
    std::int64_t now) {
  if (!admin_state_) return {CertificateChoice::None, nullptr};
  if (auto issued = admin_state_->pick_installed_certificate(now)) {
    return {CertificateChoice::Issued, issued->certified_key};
  }
  if (self_signed_ && now < self_signed_->not_after) return {CertificateChoice::SelfSigned, self_signed_->certified_key};
  return {CertificateChoice::None, nullptr};
}

}  // namespace brellix::open_nap_tls

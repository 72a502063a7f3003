#include "open_nap_tls/certificate_status.h"

#include <openssl/x509.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "open_nap_tls/certified_key_impl.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::open_nap_tls {
namespace {

// The DER bytes of the certificate; empty when it cannot be encoded.
support::Bytes certificate_der(const X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  support::Bytes der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate, &cursor) != length) return {};
  return der;
}

}  // namespace

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const std::int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
  const std::int64_t rest = unix_seconds - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(date.year());
  if (!date.ok() || y < 0 || y > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), rest / 3600, rest % 3600 / 60, rest % 60);
}

settings::ClientTlsCertificateStatus client_tls_certificate_status(const ClientTlsState& state, std::int64_t now) {
  settings::ClientTlsCertificateStatus status;
  if (!state.enabled || !state.enabled->load(std::memory_order_acquire)) {
    status.state = "disabled";
    return status;
  }
  status.state = "not_ready";
  if (!state.resolver) return status;
  // The entry is shared and immutable: it is read after the resolver's lock
  // is released.
  const auto [choice, entry] = state.resolver->select_current_certificate(now);
  if (choice == CertificateChoice::None || !entry || entry->certificate() == nullptr) return status;
  const auto der = certificate_der(entry->certificate());
  const auto not_after = certificate_not_after(entry->certificate());
  if (der.empty() || !not_after) return status;
  status.state = "ready";
  status.certificate = settings::ClientTlsCertificateView{
      choice == CertificateChoice::Issued ? "pellar" : "self_signed",
      support::hex_encode(support::sha256(support::ByteView(der.data(), der.size()))),
      format_utc_timestamp(*not_after)};
  return status;
}

}  // namespace brellix::open_nap_tls

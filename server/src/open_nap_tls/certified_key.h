// A certified key: one certificate and the private key that signs for it,
// ready to be served in a TLS handshake. The OpenSSL objects stay inside
// the .cpp; holders share the key read-only across handshakes and threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brellix::open_nap_tls {

class CertifiedKey;

// What a certificate and its key give: the lower-case hex SHA-256 of the
// certificate DER, the certified key and the certificate's notAfter in Unix
// seconds.
struct CertificateCredentials {
  std::string fingerprint;
  std::shared_ptr<const CertifiedKey> certified_key;
  std::int64_t not_after = 0;
};

// Nothing when the certificate DER or its validity cannot be read, the key
// is not a PKCS#8 private key, or the key's public half is not the
// certificate's.
std::optional<CertificateCredentials> build_self_signed_credentials(std::span<const std::uint8_t> certificate_der,
                                                                    std::span<const std::uint8_t> private_key_der);

// A PEM chain (leaf first, the rest sent after it) and its PEM private key,
// as the dynamic-DNS service issues them; nothing when either does not read
// or the key is not the leaf's. The caller has validated them.
std::shared_ptr<const CertifiedKey> build_issued_certified_key(std::string_view chain_pem, std::string_view key_pem);

}  // namespace brellix::open_nap_tls

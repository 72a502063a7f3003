#include "open_nap_tls/certified_key.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "open_nap_tls/certified_key_impl.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::open_nap_tls {

std::optional<std::int64_t> certificate_not_after(const X509* certificate) {
  const ASN1_TIME* not_after = X509_get0_notAfter(certificate);
  if (not_after == nullptr) return std::nullopt;
  std::tm parts{};
  if (ASN1_TIME_to_tm(not_after, &parts) != 1) return std::nullopt;
  return static_cast<std::int64_t>(timegm(&parts));
}

std::optional<CertificateCredentials> build_self_signed_credentials(std::span<const std::uint8_t> certificate_der,
                                                                    std::span<const std::uint8_t> private_key_der) {
  auto digest = support::sha256(support::ByteView(certificate_der.data(), certificate_der.size()));
  std::string fingerprint = support::hex_encode(digest);

  const unsigned char* cursor = certificate_der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size()));
  if (certificate == nullptr) return std::nullopt;
  auto not_after = certificate_not_after(certificate);
  if (!not_after) {
    X509_free(certificate);
    return std::nullopt;
  }

  const unsigned char* key_cursor = private_key_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_cursor, static_cast<long>(private_key_der.size()));
  EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr || X509_check_private_key(certificate, key) != 1) {
    X509_free(certificate);
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  return CertificateCredentials{std::move(fingerprint), std::make_shared<const CertifiedKey>(certificate, key),
                                *not_after};
}

std::shared_ptr<const CertifiedKey> build_issued_certified_key(std::string_view chain_pem, std::string_view key_pem) {
  BIO* chain_bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  if (chain_bio == nullptr) return nullptr;
  X509* leaf = PEM_read_bio_X509(chain_bio, nullptr, nullptr, nullptr);
  STACK_OF(X509)* rest = sk_X509_new_null();
  while (leaf != nullptr && rest != nullptr) {
    X509* next = PEM_read_bio_X509(chain_bio, nullptr, nullptr, nullptr);
    if (next == nullptr) break;
    if (sk_X509_push(rest, next) == 0) {
      X509_free(next);
      break;
    }
  }
  ERR_clear_error();
  BIO_free(chain_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  if (leaf == nullptr || rest == nullptr || key == nullptr || X509_check_private_key(leaf, key) != 1) {
    X509_free(leaf);
    EVP_PKEY_free(key);
    if (rest != nullptr) sk_X509_pop_free(rest, X509_free);
    ERR_clear_error();
    return nullptr;
  }
  return std::make_shared<const CertifiedKey>(leaf, key, rest);
}

}  // namespace brellix::open_nap_tls

// The inside of a certified key, for the module's own TLS code only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "open_nap_tls/certified_key.h"

namespace brellix::open_nap_tls {

class CertifiedKey {
 public:
  // `chain`: the certificates after the leaf, owned (may be null).
  CertifiedKey(X509* certificate, EVP_PKEY* key, STACK_OF(X509)* chain = nullptr)
      : certificate_(certificate), key_(key), chain_(chain) {}
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
  ~CertifiedKey() {
    X509_free(certificate_);
    EVP_PKEY_free(key_);
    if (chain_ != nullptr) sk_X509_pop_free(chain_, X509_free);
  }

  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  STACK_OF(X509)* chain() const { return chain_; }

 private:
  X509* certificate_;
  EVP_PKEY* key_;
  STACK_OF(X509)* chain_;
};

// notAfter of a certificate in Unix seconds; nothing when unreadable.
std::optional<std::int64_t> certificate_not_after(const X509* certificate);

}  // namespace brellix::open_nap_tls

// A self-signed certificate made on the spot for the TLS tests of the
// administration listener and its certificate store.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brellix::effects {

inline std::string to_pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

struct Throwaway {
  std::string chain;
  std::string key;
};

// A self-signed P-256 certificate for `common_name` valid until `not_after`.
inline Throwaway make_certificate(std::string_view common_name, std::int64_t not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(1'600'000'000));
  ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(not_after));
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  Throwaway out{to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); }),
                to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace brellix::effects

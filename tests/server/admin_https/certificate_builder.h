// Certificates and keys made on the spot with OpenSSL for the tests and the
// benchmark of the administration certificate check: DNS and IP names,
// any validity window, RSA or P-256 keys, with or without the explicit
// version element, self-signed or issued by a small chain's CA.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::admin_https::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::shared_ptr<EVP_PKEY>;

enum class KeyKind { P256, Rsa2048 };

inline KeyPtr make_key(KeyKind kind = KeyKind::P256) {
  EVP_PKEY* key = kind == KeyKind::P256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  return KeyPtr(key, KeyDeleter{});
}

inline std::string bio_text(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

inline std::string key_pem(const KeyPtr& key) {
  return bio_text([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

struct CertificateSpec {
  std::string common_name = "admin.example.net";
  std::vector<std::string> dns_names = {"admin.example.net"};
  std::vector<std::string> ip_addresses;
  std::int64_t not_before = 1'600'000'000;
  std::int64_t not_after = 2'000'000'000;
  bool with_version = true;
  bool is_ca = false;
};

struct Issued {
  std::string pem;
  std::vector<std::uint8_t> der;
};

// Signed by `issuer_key` under `issuer_name` (itself when none is given).
inline Issued make_certificate(const CertificateSpec& spec, const KeyPtr& key, const KeyPtr& issuer_key = nullptr,
                               X509_NAME* issuer_name = nullptr) {
  X509* certificate = X509_new();
  if (spec.with_version) X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(spec.not_after));
  X509_set_pubkey(certificate, key.get());
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.data()),
                             static_cast<int>(spec.common_name.size()), -1, 0);
  X509_set_issuer_name(certificate, issuer_name ? issuer_name : name);
  if (spec.with_version) {
    std::string names;
    for (const auto& dns : spec.dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : spec.ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    if (!names.empty()) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    if (spec.is_ca) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
  }
  X509_sign(certificate, (issuer_key ? issuer_key : key).get(), EVP_sha256());
  Issued out;
  out.pem = bio_text([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  out.der.assign(der, der + length);
  OPENSSL_free(der);
  X509_free(certificate);
  return out;
}

// A leaf for `spec` issued by a fresh CA: the chain text (leaf, then CA)
// and the leaf's key.
struct Chain {
  std::string pem;
  std::string key;
  std::vector<std::uint8_t> leaf_der;
};
inline Chain make_chain(const CertificateSpec& spec, KeyKind kind = KeyKind::P256) {
  auto ca_key = make_key(kind);
  CertificateSpec ca;
  ca.common_name = "Test CA";
  ca.dns_names.clear();
  ca.is_ca = true;
  auto ca_certificate = make_certificate(ca, ca_key);
  X509_NAME* ca_name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(ca_name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1,
                             0);
  auto leaf_key = make_key(kind);
  auto leaf = make_certificate(spec, leaf_key, ca_key, ca_name);
  X509_NAME_free(ca_name);
  return Chain{leaf.pem + ca_certificate.pem, key_pem(leaf_key), leaf.der};
}

}  // namespace brellix::admin_https::testing

#include "testkit/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace brellix::testing {
namespace {

std::string to_pem(auto write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* read_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

long next_serial() {
  static long serial = 1000;
  return ++serial;
}

TestCertificate build(std::string_view common_name, std::int64_t not_before, std::int64_t not_after,
                      const std::vector<std::string>& names, bool ca, X509* issuer, EVP_PKEY* issuer_key) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), next_serial());
  ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(not_after));
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  if (!names.empty()) {
    std::string joined;
    for (const auto& entry : names) joined += (joined.empty() ? "" : ",") + entry;
    extensions.emplace_back(NID_subject_alt_name, joined);
  }
  extensions.emplace_back(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) extensions.emplace_back(NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  TestCertificate out{to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); }),
                      to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  X509_free(certificate);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCertificate make_self_signed_certificate(std::string_view common_name, std::int64_t not_before,
                                             std::int64_t not_after, const std::vector<std::string>& names, bool ca) {
  return build(common_name, not_before, not_after, names, ca, nullptr, nullptr);
}

TestCertificate issue_test_certificate(const TestCertificate& issuer, std::string_view common_name,
                                       const std::vector<std::string>& names) {
  X509* issuer_certificate = read_certificate(issuer.certificate_pem);
  EVP_PKEY* issuer_key = read_key(issuer.key_pem);
  const std::int64_t now = std::time(nullptr);
  auto out = build(common_name, now - 3600, now + 86'400, names, false, issuer_certificate, issuer_key);
  X509_free(issuer_certificate);
  EVP_PKEY_free(issuer_key);
  return out;
}

TestCertificate issue_test_certificate_between(const TestCertificate& issuer, std::string_view common_name,
                                               const std::vector<std::string>& names, std::int64_t not_before,
                                               std::int64_t not_after) {
  X509* issuer_certificate = read_certificate(issuer.certificate_pem);
  EVP_PKEY* issuer_key = read_key(issuer.key_pem);
  auto out = build(common_name, not_before, not_after, names, false, issuer_certificate, issuer_key);
  X509_free(issuer_certificate);
  EVP_PKEY_free(issuer_key);
  return out;
}

std::string certificate_fingerprint(std::string_view certificate_pem) {
  X509* certificate = read_certificate(std::string(certificate_pem));
  if (certificate == nullptr) return {};
  unsigned char digest[32];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  X509_free(certificate);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

TestCertificate make_test_ca(std::string_view common_name) {
  const std::int64_t now = std::time(nullptr);
  return make_self_signed_certificate(common_name, now - 3600, now + 86'400, {}, true);
}

}  // namespace brellix::testing

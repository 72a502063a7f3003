// The one certificate maker of the tests: self-signed certificates and a
// small CA that issues server certificates, all P-256, as PEM texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// Valid from `not_before` to `not_after` (Unix seconds); `subject_alt_names`
// in OpenSSL's form ("DNS:localhost", "IP:127.0.0.1"); `ca` marks it a CA.
TestCertificate make_self_signed_certificate(std::string_view common_name, std::int64_t not_before,
                                             std::int64_t not_after,
                                             const std::vector<std::string>& subject_alt_names = {}, bool ca = false);

// A certificate for `common_name` and the names signed by `issuer`, valid
// from an hour ago for a day.
TestCertificate issue_test_certificate(const TestCertificate& issuer, std::string_view common_name,
                                       const std::vector<std::string>& subject_alt_names);

// The same with its own validity window (Unix seconds).
TestCertificate issue_test_certificate_between(const TestCertificate& issuer, std::string_view common_name,
                                               const std::vector<std::string>& subject_alt_names,
                                               std::int64_t not_before, std::int64_t not_after);

// The lower-case hex SHA-256 of the first certificate's DER in a PEM text.
std::string certificate_fingerprint(std::string_view certificate_pem);

// A CA valid from an hour ago for a day.
TestCertificate make_test_ca(std::string_view common_name);

}  // namespace brellix::testing

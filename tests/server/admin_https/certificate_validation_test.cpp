// The administration certificate check on certificates, keys and chains
// made here with OpenSSL: the order of the checks and the kind each yields,
// names (DNS, IP, wildcards), the half-open validity window, the DER walk
// and the two ASN.1 time forms.
#include "admin_https/tls/certificate_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/admin_https/certificate_builder.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::admin_https::tls {
namespace {

using namespace testing;
using Error = AdminCertificateError;

constexpr std::int64_t kNow = 1'800'000'000;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Made {
  std::string chain;
  std::string key;
  std::vector<std::uint8_t> der;
};

Made self_signed(const CertificateSpec& spec = {}, KeyKind kind = KeyKind::P256) {
  auto key = make_key(kind);
  auto certificate = make_certificate(spec, key);
  return Made{certificate.pem, key_pem(key), certificate.der};
}

std::optional<Error> error_of(const Made& made, std::string_view host, std::int64_t now = kNow) {
  auto validated = validate_admin_certificate(made.chain, made.key, host, now);
  if (validated) return std::nullopt;
  return validated.error();
}

TEST(AdminCertificateValidation, AValidChainYieldsItsKeyFingerprintAndWindow) {
  for (auto kind : {KeyKind::P256, KeyKind::Rsa2048}) {
    auto chain = make_chain(CertificateSpec{}, kind);
    auto validated = validate_admin_certificate(chain.pem, chain.key, "admin.example.net", kNow);
    ASSERT_TRUE(validated) << static_cast<int>(validated.error());
    EXPECT_EQ(validated->fingerprint, support::hex_encode(support::sha256(support::ByteView(chain.leaf_der))));
    EXPECT_EQ(validated->fingerprint.size(), 64u);
    EXPECT_EQ(validated->not_before, 1'600'000'000);
    EXPECT_EQ(validated->not_after, 2'000'000'000);
    ASSERT_TRUE(validated->certified_key);
    EXPECT_EQ(features::certified_key_common_name(*validated->certified_key), "admin.example.net");

    // The leaf alone gives the same fingerprint as the whole chain.
    const auto leaf_end = chain.pem.find("-----END CERTIFICATE-----") + 26;
    auto alone = validate_admin_certificate(chain.pem.substr(0, leaf_end), chain.key, "admin.example.net", kNow);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->fingerprint, validated->fingerprint);
  }
}

TEST(AdminCertificateValidation, TheValidityWindowIsHalfOpenAndCheckedBeforeTheKey) {
  const auto made = self_signed();
  EXPECT_EQ(error_of(made, "admin.example.net", 2'000'000'000), Error::Expired);
  EXPECT_EQ(error_of(made, "admin.example.net", 1'999'999'999), std::nullopt);
  EXPECT_EQ(error_of(made, "admin.example.net", 1'600'000'000), std::nullopt);
  EXPECT_EQ(error_of(made, "admin.example.net", 1'599'999'999), Error::NotYetValid);

  // The time checks come before the name and the key are looked at.
  Made garbled = made;
  garbled.key = "-----BEGIN PRIVATE KEY-----\nnot base64 at all\n-----END PRIVATE KEY-----\n";
  EXPECT_EQ(error_of(garbled, "admin.example.net", 2'100'000'000), Error::Expired);
  EXPECT_EQ(error_of(garbled, "elsewhere.example.net", 1'000'000'000), Error::NotYetValid);
  EXPECT_EQ(error_of(garbled, "admin.example.net"), Error::Invalid);
}

TEST(AdminCertificateValidation, HostNamesMatchByTheSubjectAlternativeNames) {
  CertificateSpec spec;
  spec.dns_names = {"admin.example.net", "*.wild.example.net", "pa*.part.example.net"};
  spec.ip_addresses = {"192.0.2.7", "2001:db8::1"};
  const auto made = self_signed(spec);
  struct Case {
    std::string_view host;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"admin.example.net", std::nullopt},
      {"ADMIN.Example.NET", std::nullopt},
      {"a.wild.example.net", std::nullopt},
      {"a.b.wild.example.net", Error::HostMismatch},   // one label only
      {"part.part.example.net", Error::HostMismatch},  // partial wildcards are not honoured
      {"other.example.net", Error::HostMismatch},
      {"192.0.2.7", std::nullopt},
      {"192.0.2.8", Error::HostMismatch},
      {"2001:db8::1", std::nullopt},
      {"2001:db8:0:0:0:0:0:1", std::nullopt},
      {"", Error::HostMismatch},
      {"bad host", Error::HostMismatch},
      {"-admin.example.net", Error::HostMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(made, c.host), c.expected) << c.host;

  // An IP literal matches only an IP entry, not a DNS name spelling it.
  CertificateSpec dns_only;
  dns_only.dns_names = {"admin.example.net", "192.0.2.7"};
  EXPECT_EQ(error_of(self_signed(dns_only), "192.0.2.7"), Error::HostMismatch);

  // The common name alone does not cover the host (a version-1 certificate
  // has no extensions); its validity is still read without the version.
  CertificateSpec v1;
  v1.with_version = false;
  const auto old = self_signed(v1);
  EXPECT_EQ(error_of(old, "admin.example.net"), Error::HostMismatch);
}

TEST(AdminCertificateValidation, ChainAndKeyTexts) {
  const auto made = self_signed();
  const auto foreign = key_pem(make_key());
  const std::string unrelated = "-----BEGIN SOMETHING ELSE-----\nAAAA\n-----END SOMETHING ELSE-----\n";
  const std::string garbled_certificate = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::optional<Error> expected;
  };
  const Case cases[] = {
      {"as made", made.chain, made.key, std::nullopt},
      {"an unrelated section first", unrelated + made.chain, made.key, std::nullopt},
      {"another certificate's key", made.chain, foreign, Error::KeyMismatch},
      {"no key", made.chain, "", Error::Invalid},
      {"a garbled key", made.chain, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       Error::Invalid},
      {"no certificate", unrelated, made.key, Error::Invalid},
      {"an empty chain", "", made.key, Error::Invalid},
      {"a garbled certificate section", garbled_certificate, made.key, Error::Invalid},
      {"a garbled section after the leaf", made.chain + garbled_certificate, made.key, Error::Invalid},
  };
  for (const auto& c : cases) {
    auto validated = validate_admin_certificate(c.chain, c.key, "admin.example.net", kNow);
    EXPECT_EQ(validated ? std::nullopt : std::optional<Error>(validated.error()), c.expected) << c.name;
  }
}

TEST(AdminCertificateValidation, ErrorCodesAreTheStoredOnes) {
  EXPECT_EQ(static_cast<int>(Error::Invalid), 0);
  EXPECT_EQ(static_cast<int>(Error::KeyMismatch), 1);
  EXPECT_EQ(static_cast<int>(Error::Expired), 2);
  EXPECT_EQ(static_cast<int>(Error::NotYetValid), 3);
  EXPECT_EQ(static_cast<int>(Error::HostMismatch), 4);
}

TEST(DerElements, LengthForms) {
  struct Case {
    std::vector<std::uint8_t> input;
    std::optional<std::size_t> content;  // none: refused
    std::size_t rest = 0;
  };
  std::vector<std::uint8_t> long_form = {0x04, 0x82, 0x01, 0x00};
  long_form.resize(4 + 256 + 3, 0x11);
  const Case cases[] = {
      {{0x02, 0x01, 0x05}, 1, 0},
      {{0x02, 0x01, 0x05, 0xAA, 0xBB}, 1, 2},
      {{0x30, 0x00}, 0, 0},
      {{0x04, 0x81, 0x02, 0x01, 0x02}, 2, 0},        // not minimal, still read
      {long_form, 256, 3},
      {{0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0x09}, 1, 0},
      {{0x30, 0x80, 0x00, 0x00}, std::nullopt, 0},   // indefinite form
      {{0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09}, std::nullopt, 0},  // five length bytes
      {{0x04, 0x03, 0x01, 0x02}, std::nullopt, 0},   // content past the end
      {{0x04, 0x82, 0x01}, std::nullopt, 0},         // length bytes past the end
      {{0x04}, std::nullopt, 0},
      {{}, std::nullopt, 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto element = read_der_element(cases[i].input);
    ASSERT_EQ(element.has_value(), cases[i].content.has_value()) << i;
    if (!element) continue;
    EXPECT_EQ(element->tag, cases[i].input[0]) << i;
    EXPECT_EQ(element->content.size(), *cases[i].content) << i;
    EXPECT_EQ(element->rest.size(), cases[i].rest) << i;
  }
}

TEST(DerElements, CertificateValidityWithAndWithoutTheVersion) {
  for (bool with_version : {true, false}) {
    CertificateSpec spec;
    spec.with_version = with_version;
    spec.not_before = 946'684'799;
    spec.not_after = 2'524'607'999;  // GeneralizedTime from 2050 on
    auto validity = read_certificate_validity(self_signed(spec).der);
    ASSERT_TRUE(validity) << with_version;
    EXPECT_EQ(validity->not_before, 946'684'799);
    EXPECT_EQ(validity->not_after, 2'524'607'999);
  }
  auto der = self_signed().der;
  EXPECT_FALSE(read_certificate_validity(std::span(der).first(der.size() - 1)));
  der[0] = 0x31;
  EXPECT_FALSE(read_certificate_validity(der));
  EXPECT_FALSE(read_certificate_validity(std::vector<std::uint8_t>{0x30, 0x01, 0x00}));
}

TEST(Asn1Times, BothFormsAndTheirLimits) {
  struct Case {
    std::uint8_t tag;
    std::string_view text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {23, "491231235959Z", 2'524'607'999},
      {23, "500101000000Z", -631'152'000},
      {23, "991231235959Z", 946'684'799},
      {23, "000101000000Z", 946'684'800},
      {24, "20240229120000Z", 1'709'208'000},
      {24, "00010101000000Z", -62'135'596'800},
      {24, "20230229120000Z", std::nullopt},   // not a leap year
      {24, "20240230120000Z", std::nullopt},
      {24, "20240101240000Z", std::nullopt},   // hour 24
      {24, "20240101236000Z", std::nullopt},
      {24, "20240101235960Z", std::nullopt},   // leap second
      {24, "20241301000000Z", std::nullopt},
      {24, "20240001000000Z", std::nullopt},
      {24, "20240100000000Z", std::nullopt},
      {24, "20240101000000.5Z", std::nullopt},  // fractional seconds
      {24, "20240101000000+0100", std::nullopt},
      {24, "20240101000000z", std::nullopt},
      {24, "2024010100000AZ", std::nullopt},
      {23, "20240101000000Z", std::nullopt},   // the other form's length
      {24, "240101000000Z", std::nullopt},
      {2, "240101000000Z", std::nullopt},      // neither time tag
  };
  for (const auto& c : cases) EXPECT_EQ(parse_asn1_time(c.tag, bytes(c.text)), c.seconds) << c.text;
}

}  // namespace
}  // namespace brellix::admin_https::tls

#include "admin_https/tls/certificate_validation.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "settings/store/ip_address.h"
#include "support/crypto.h"
#include "support/text_codec.h"

namespace brellix::admin_https::tls {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kExplicitVersion = 0xA0;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kUtcTime = 23;
constexpr std::uint8_t kGeneralizedTime = 24;

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Days from 1970-01-01 to a Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

unsigned two_digits(std::span<const std::uint8_t> text, std::size_t at) {
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// A DNS name as a TLS server name: 1 to 253 bytes of labels of 1 to 63
// letters, digits, hyphens and underscores, no hyphen at a label's ends.
bool is_dns_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
      if (!allowed) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<DerElement> read_der_element(std::span<const std::uint8_t> input) {
  if (input.size() < 2) return std::nullopt;
  const std::uint8_t tag = input[0];
  const std::uint8_t first = input[1];
  std::size_t header = 2;
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t count = first & 0x7F;
    if (count < 1 || count > 4 || input.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[2 + i];
    header += count;
  }
  if (length > input.size() - header) return std::nullopt;
  const auto content = input.subspan(header, static_cast<std::size_t>(length));
  return DerElement{tag, content, input.subspan(header + static_cast<std::size_t>(length))};
}

std::optional<std::int64_t> parse_asn1_time(std::uint8_t tag, std::span<const std::uint8_t> content) {
  std::size_t year_digits = 0;
  if (tag == kUtcTime && content.size() == 13) {
    year_digits = 2;
  } else if (tag == kGeneralizedTime && content.size() == 15) {
    year_digits = 4;
  } else {
    return std::nullopt;
  }
  if (content.back() != 'Z') return std::nullopt;
  for (std::size_t i = 0; i + 1 < content.size(); ++i) {
    if (content[i] < '0' || content[i] > '9') return std::nullopt;
  }
  std::int64_t year = 0;
  if (year_digits == 2) {
    const unsigned yy = two_digits(content, 0);
    year = yy < 50 ? 2000 + yy : 1900 + yy;
  } else {
    year = two_digits(content, 0) * 100 + two_digits(content, 2);
  }
  const auto rest = content.subspan(year_digits);
  const unsigned month = two_digits(rest, 0);
  const unsigned day = two_digits(rest, 2);
  const unsigned hour = two_digits(rest, 4);
  const unsigned minute = two_digits(rest, 6);
  const unsigned second = two_digits(rest, 8);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<CertificateValidity> read_certificate_validity(std::span<const std::uint8_t> der) {
  auto certificate = read_der_element(der);
  if (!certificate || certificate->tag != kSequence || certificate->content.size() <= 1) return std::nullopt;
  auto tbs = read_der_element(certificate->content);
  if (!tbs || tbs->tag != kSequence || tbs->content.size() <= 1) return std::nullopt;
  auto element = read_der_element(tbs->content);
  if (element && element->tag == kExplicitVersion) element = read_der_element(element->rest);
  if (!element || element->tag != kInteger) return std::nullopt;
  // Signature algorithm, issuer, validity: three sequences in a row.
  for (int i = 0; i < 3; ++i) {
    element = read_der_element(element->rest);
    if (!element || element->tag != kSequence) return std::nullopt;
  }
  auto not_before = read_der_element(element->content);
  if (!not_before) return std::nullopt;
  auto not_after = read_der_element(not_before->rest);
  if (!not_after) return std::nullopt;
  auto begins = parse_asn1_time(not_before->tag, not_before->content);
  auto ends = parse_asn1_time(not_after->tag, not_after->content);
  if (!begins || !ends) return std::nullopt;
  return CertificateValidity{*begins, *ends};
}

std::expected<ValidatedCertificate, AdminCertificateError> validate_admin_certificate(std::string_view chain_pem,
                                                                                      std::string_view key_pem,
                                                                                      std::string_view host_name,
                                                                                      std::int64_t now) {
  auto chain = features::read_pem_certificates(chain_pem);
  if (!chain) return std::unexpected(AdminCertificateError::Invalid);
  const auto& leaf_der = chain->front();
  auto validity = read_certificate_validity(leaf_der);
  if (!validity) return std::unexpected(AdminCertificateError::Invalid);
  std::string fingerprint = support::hex_encode(support::sha256(support::ByteView(leaf_der)));
  if (now >= validity->not_after) return std::unexpected(AdminCertificateError::Expired);
  if (now < validity->not_before) return std::unexpected(AdminCertificateError::NotYetValid);

  const std::string host(host_name);
  const bool is_ip = settings::parse_ip_address(host_name).has_value();
  if (!is_ip && !is_dns_server_name(host_name)) return std::unexpected(AdminCertificateError::HostMismatch);

  const unsigned char* cursor = leaf_der.data();
  std::unique_ptr<X509, X509Deleter> leaf(d2i_X509(nullptr, &cursor, static_cast<long>(leaf_der.size())));
  if (!leaf || cursor != leaf_der.data() + leaf_der.size()) {
    ERR_clear_error();
    return std::unexpected(AdminCertificateError::Invalid);
  }
  // Web-PKI names: the subject alternative names only, no partial wildcards.
  const int covered =
      is_ip ? X509_check_ip_asc(leaf.get(), host.c_str(), 0)
            : X509_check_host(leaf.get(), host.data(), host.size(),
                              X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (covered != 1) {
    ERR_clear_error();
    return std::unexpected(AdminCertificateError::HostMismatch);
  }

  auto loaded = features::load_admin_certificate(host, chain_pem, key_pem);
  if (!loaded) {
    return std::unexpected(loaded.error() == features::AdminCertificateError::KeyMismatch
                               ? AdminCertificateError::KeyMismatch
                               : AdminCertificateError::Invalid);
  }
  return ValidatedCertificate{std::move(fingerprint), std::move(loaded->key), validity->not_before,
                              validity->not_after};
}

}  // namespace brellix::admin_https::tls

#include "open_nap_tls/self_signed.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <set>
#include <vector>

#include "observability/event_line.h"
#include "open_nap_tls/sealed_text.h"
#include "persistence/accounts/application_secret.h"
#include "settings/store/sql_helpers.h"

namespace brellix::open_nap_tls {

namespace {

constexpr std::int64_t kDaySeconds = 86'400;
constexpr std::int64_t kValidityDays = 3'650;

// Private-key bytes in the clear: zeroed before they are released.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  WipedBytes() = default;
  explicit WipedBytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct StoredSelfSigned {
  std::string certificate;
  std::string private_key;
};

// Keys matched exactly, each required once, others ignored; or an array of
// the two texts in key order.
std::optional<StoredSelfSigned> parse_stored(const std::string& text) {
  bool duplicate = false;
  std::set<std::string> seen;
  nlohmann::json::parser_callback_t check = [&](int depth, nlohmann::json::parse_event_t event,
                                                nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json document = nlohmann::json::parse(text, check, false);
  if (document.is_discarded() || duplicate) return std::nullopt;
  StoredSelfSigned stored;
  if (document.is_object()) {
    auto certificate = document.find("certificate");
    auto key = document.find("privateKey");
    if (certificate == document.end() || key == document.end()) return std::nullopt;
    if (!certificate->is_string() || !key->is_string()) return std::nullopt;
    stored.certificate = certificate->get<std::string>();
    stored.private_key = key->get<std::string>();
    return stored;
  }
  if (document.is_array() && document.size() == 2 && document[0].is_string() && document[1].is_string()) {
    stored.certificate = document[0].get<std::string>();
    stored.private_key = document[1].get<std::string>();
    return stored;
  }
  return std::nullopt;
}

persistence::PersistenceResult<std::optional<std::string>> read_section(persistence::Connection& connection) {
  auto statement = settings::prepare_bound(connection, "SELECT json_value FROM app_settings WHERE section = ?1",
                                           {kSelfSignedSection});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = settings::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto text = statement->column_text(0);
  if (!text) return std::unexpected(persistence::PersistenceError::from(std::move(text.error())));
  return std::optional<std::string>(std::move(*text));
}

std::optional<SelfSignedCertificate> read_stored(const persistence::ApplicationCipher& cipher,
                                                 const std::string& text) {
  auto stored = parse_stored(text);
  if (!stored) return std::nullopt;
  auto certificate = open_sealed_text(cipher, stored->certificate);
  if (!certificate) return std::nullopt;
  auto key = open_sealed_text(cipher, stored->private_key);
  if (!key) return std::nullopt;
  WipedBytes key_bytes(std::move(*key));
  auto credentials = build_self_signed_credentials(*certificate, key_bytes.bytes);
  if (!credentials) return std::nullopt;
  return SelfSignedCertificate{std::move(credentials->fingerprint), std::move(credentials->certified_key),
                               credentials->not_after};
}

struct NewCertificate {
  std::vector<std::uint8_t> certificate_der;
  WipedBytes key_der;
};

std::expected<NewCertificate, std::string> generate_certificate(std::int64_t now) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return std::unexpected("the key pair could not be generated");
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  if (!certificate) return std::unexpected("the certificate could not be built");
  if (X509_set_version(certificate.get(), X509_VERSION_3) != 1) return std::unexpected("the certificate could not be built");

  // A random positive serial number of 64 bits.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
  if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) == nullptr) {
    return std::unexpected("the certificate serial number could not be drawn");
  }

  X509_NAME* name = X509_get_subject_name(certificate.get());
  static const unsigned char kCommonName[] = "Brellix Server";
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, kCommonName, -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), name) != 1) {
    return std::unexpected("the certificate name could not be set");
  }

  const std::int64_t not_before = now - kDaySeconds;
  const std::int64_t not_after = now + kValidityDays * kDaySeconds;
  if (ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(not_after)) == nullptr) {
    return std::unexpected("the clock is outside the representable date range");
  }
  if (X509_set_pubkey(certificate.get(), key.get()) != 1) return std::unexpected("the certificate could not be built");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected("the certificate could not be signed");
  }

  NewCertificate made;
  int length = i2d_X509(certificate.get(), nullptr);
  if (length <= 0) return std::unexpected("the certificate could not be encoded");
  made.certificate_der.resize(static_cast<std::size_t>(length));
  unsigned char* out = made.certificate_der.data();
  i2d_X509(certificate.get(), &out);

  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return std::unexpected("the private key could not be encoded");
  length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return std::unexpected("the private key could not be encoded");
  made.key_der.bytes.resize(static_cast<std::size_t>(length));
  out = made.key_der.bytes.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  return std::expected<NewCertificate, std::string>(std::move(made));
}

}  // namespace

persistence::PersistenceResult<void> upsert_settings_section_value(persistence::Connection& connection,
                                                                   std::string_view section,
                                                                   std::string_view json_text,
                                                                   std::string_view updated_by) {
  auto changed = settings::execute_bound(
      connection,
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
      "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) DO UPDATE SET "
      "revision = revision + 1, json_value = excluded.json_value, updated_at = excluded.updated_at, "
      "updated_by = excluded.updated_by",
      {section, json_text, updated_by});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::string describe(const SelfSignedCertificateError& error) {
  return (error.kind == SelfSignedCertificateError::Kind::Storage
              ? "the self-signed certificate could not be stored: "
              : "the self-signed certificate could not be generated: ") +
         error.detail;
}

namespace {

std::unexpected<SelfSignedCertificateError> storage_failure(std::string detail) {
  return std::unexpected(SelfSignedCertificateError{SelfSignedCertificateError::Kind::Storage, std::move(detail)});
}
std::unexpected<SelfSignedCertificateError> generation_failure(std::string detail) {
  return std::unexpected(SelfSignedCertificateError{SelfSignedCertificateError::Kind::Generation, std::move(detail)});
}

}  // namespace

std::expected<SelfSignedCertificate, SelfSignedCertificateError> load_or_create_self_signed_certificate(
    const persistence::MainDatabase& database, std::int64_t now) {
  auto cipher = persistence::get_application_cipher(database);
  if (!cipher) return storage_failure(persistence::describe(cipher.error()));
  auto connection = persistence::open_main_database(database);
  if (!connection) return storage_failure(persistence::describe(connection.error()));

  auto stored_text = read_section(*connection);
  if (!stored_text) return storage_failure(persistence::persistence_error_detail(stored_text.error()));

  std::string_view reason = "missing";
  if (*stored_text) {
    reason = "unreadable";
    if (auto stored = read_stored(*cipher, **stored_text)) {
      if (now < stored->not_after) return std::move(*stored);
      reason = "expired";
    }
  }

  auto made = generate_certificate(now);
  if (!made) return generation_failure(std::move(made.error()));
  auto sealed_certificate = seal_text(*cipher, made->certificate_der);
  if (!sealed_certificate) return storage_failure(std::string(describe(sealed_certificate.error())));
  auto sealed_key = seal_text(*cipher, made->key_der.bytes);
  if (!sealed_key) return storage_failure(std::string(describe(sealed_key.error())));

  // Base64 needs no escaping: the document is written as it is.
  std::string document = "{\"certificate\":\"" + *sealed_certificate + "\",\"privateKey\":\"" + *sealed_key + "\"}";
  auto stored = upsert_settings_section_value(*connection, kSelfSignedSection, document, kSelfSignedUpdatedBy);
  if (!stored) return storage_failure(persistence::persistence_error_detail(stored.error()));

  auto credentials = build_self_signed_credentials(made->certificate_der, made->key_der.bytes);
  if (!credentials) return generation_failure(std::string(kKeyMismatchText));
  observability::write_event_line("BRELLIX_OPEN_NAP_TLS_SELF_SIGNED_CREATED reason={} fingerprint={}", reason,
                                  credentials->fingerprint);
  return SelfSignedCertificate{std::move(credentials->fingerprint), std::move(credentials->certified_key),
                               credentials->not_after};
}

}  // namespace brellix::open_nap_tls

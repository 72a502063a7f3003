#include "persistence/accounts/tolvane_cryptid.h"

#include <string.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "encoding/cp932.h"
#include "observability/event_line.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "support/crypto.h"
#include "support/text_codec.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr int kRounds = 20;
constexpr std::uint32_t kP32 = 0xB7E15163;
constexpr std::uint32_t kQ32 = 0x9E3779B9;
constexpr std::string_view kSection = "tolvane_compat";

std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void store_le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::unexpected<PersistenceError> invalid_ciphertext() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidCiphertext));
}

}  // namespace

Rc6::Rc6(std::span<const std::uint8_t> key) {
  const std::size_t c = std::max<std::size_t>(1, (key.size() + 3) / 4);
  std::array<std::uint32_t, 64> words{};
  for (std::size_t i = 0; i < key.size() && i < 255; ++i) words[i / 4] |= std::uint32_t{key[i]} << (8 * (i % 4));
  round_keys_[0] = kP32;
  for (std::size_t i = 1; i < round_keys_.size(); ++i) round_keys_[i] = round_keys_[i - 1] + kQ32;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  const std::size_t steps = 3 * std::max(c, round_keys_.size());
  for (std::size_t s = 0; s < steps; ++s) {
    a = round_keys_[i] = std::rotl(round_keys_[i] + a + b, 3);
    b = words[j] = std::rotl(words[j] + a + b, static_cast<int>((a + b) & 31));
    i = (i + 1) % round_keys_.size();
    j = (j + 1) % c;
  }
  explicit_bzero(words.data(), sizeof words);
}

Rc6::~Rc6() { explicit_bzero(round_keys_.data(), sizeof round_keys_); }

std::array<std::uint8_t, 16> Rc6::encrypt_block(std::span<const std::uint8_t, 16> block) const {
  std::uint32_t a = load_le(block.data());
  std::uint32_t b = load_le(block.data() + 4);
  std::uint32_t c = load_le(block.data() + 8);
  std::uint32_t d = load_le(block.data() + 12);
  b += round_keys_[0];
  d += round_keys_[1];
  for (int r = 1; r <= kRounds; ++r) {
    const std::uint32_t t = std::rotl(b * (2 * b + 1), 5);
    const std::uint32_t u = std::rotl(d * (2 * d + 1), 5);
    a = std::rotl(a ^ t, static_cast<int>(u & 31)) + round_keys_[2 * r];
    c = std::rotl(c ^ u, static_cast<int>(t & 31)) + round_keys_[2 * r + 1];
    const std::uint32_t old_a = a;
    a = b;
    b = c;
    c = d;
    d = old_a;
  }
  a += round_keys_[2 * kRounds + 2];
  c += round_keys_[2 * kRounds + 3];
  std::array<std::uint8_t, 16> out{};
  store_le(out.data(), a);
  store_le(out.data() + 4, b);
  store_le(out.data() + 8, c);
  store_le(out.data() + 12, d);
  return out;
}

std::optional<std::string> compute_tolvane_cryptid(std::string_view text, std::string_view key) {
  auto key_bytes = encoding::encode_cp932(key);
  auto text_bytes = encoding::encode_cp932(text);
  if (!key_bytes || !text_bytes) return std::nullopt;
  WipedText key_copy(std::move(*key_bytes));
  auto digest = support::sha1(support::as_bytes(*key_copy));
  const Rc6 cipher(digest);
  explicit_bzero(digest.data(), digest.size());
  std::array<std::uint8_t, 16> shift = cipher.encrypt_block(std::array<std::uint8_t, 16>{});
  std::vector<std::uint8_t> output;
  output.reserve(text_bytes->size());
  for (char c : *text_bytes) {
    const auto keystream = cipher.encrypt_block(shift);
    const auto byte = static_cast<std::uint8_t>(keystream[0] ^ static_cast<std::uint8_t>(c));
    output.push_back(byte);
    std::copy(shift.begin() + 1, shift.end(), shift.begin());
    shift.back() = byte;
  }
  return support::base64_encode(output);
}

PersistenceResult<nlohmann::json> read_tolvane_compat_document(Connection& connection) {
  auto statement =
      detail::prepare_bound(connection, "SELECT json_value FROM app_settings WHERE section = ?1", kSection);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return nlohmann::json::object();
  auto text = lift(statement->column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    observability::write_event_line("BRELLIX_TOLVANE_COMPAT_SETTINGS_DEGRADED error_id=invalid-document");
    return nlohmann::json::object();
  }
  return document;
}

TolvaneCompatStatus tolvane_compat_flags(const nlohmann::json& document) {
  TolvaneCompatStatus status;
  const auto enabled = document.find("cryptidLoginEnabled");
  status.cryptid_login_enabled = enabled != document.end() && enabled->is_boolean() && enabled->get<bool>();
  const auto key = document.find("cryptidKey");
  status.cryptid_key_configured =
      key != document.end() && key->is_string() && !key->get_ref<const std::string&>().empty();
  return status;
}

PersistenceResult<TolvaneCompatStatus> read_tolvane_compat_settings(const MainDatabase& database) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto document = read_tolvane_compat_document(*connection);
  if (!document) return std::unexpected(std::move(document.error()));
  return tolvane_compat_flags(*document);
}

PersistenceResult<TolvaneCompatStatus> write_tolvane_compat_settings(const MainDatabase& database, bool enabled,
                                                                     std::optional<std::string_view> key,
                                                                     std::string_view updated_by) {
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto document = read_tolvane_compat_document(*connection);
  if (!document) return std::unexpected(std::move(document.error()));
  (*document)["cryptidLoginEnabled"] = enabled;
  if (key && !key->empty()) {
    auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(*key));
    if (!sealed) return std::unexpected(sealed.error());
    (*document)["cryptidKey"] = support::base64_encode(*sealed);
  }
  const std::string text = document->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto ok = detail::run_statement(*connection,
                                      "INSERT INTO app_settings (section, revision, json_value, updated_at, "
                                      "updated_by) VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON "
                                      "CONFLICT(section) DO UPDATE SET revision = app_settings.revision + 1, "
                                      "json_value = excluded.json_value, updated_at = excluded.updated_at, "
                                      "updated_by = excluded.updated_by",
                                      kSection, text, updated_by);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto reread = read_tolvane_compat_document(*connection);
  if (!reread) return std::unexpected(std::move(reread.error()));
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  return tolvane_compat_flags(*reread);
}

PersistenceResult<bool> check_tolvane_cryptid_login(const MainDatabase& database, std::string_view username,
                                                    std::string_view password) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto document = read_tolvane_compat_document(*connection);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!tolvane_compat_flags(*document).cryptid_login_enabled ||
      !tolvane_compat_flags(*document).cryptid_key_configured) {
    return false;
  }
  auto sealed = support::base64_decode((*document)["cryptidKey"].get<std::string>());
  if (!sealed) return invalid_ciphertext();
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto plain = decrypt_with_application_secret(*cipher, *sealed);
  if (!plain) return std::unexpected(plain.error());
  WipedText key(std::string(plain->begin(), plain->end()));
  wipe_secret(*plain);
  if (!support::is_valid_utf8(*key)) return invalid_ciphertext();
  auto cryptid = compute_tolvane_cryptid(username, *key);
  if (!cryptid) return false;
  return *cryptid == password;
}

}  // namespace brellix::persistence

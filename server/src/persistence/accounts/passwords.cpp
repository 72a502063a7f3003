#include "persistence/accounts/passwords.h"

#include <string.h>

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/credential_encoding.h"
#include "support/password_hash.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr std::size_t kMaxAdminPasswordBytes = 1024;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

PersistenceResult<std::string> hash_password(std::string_view password) {
  auto hash = support::hash_password(password);
  if (!hash) return std::unexpected(PersistenceError::of(PersistenceErrorKind::PasswordHash));
  return std::move(*hash);
}

PersistenceResult<bool> matches_empty_encoded_password(std::string_view stored_hash, bool encoded) {
  if (!encoded) return false;
  return verify_password_hash(stored_hash, slavanap_encode_password(""));
}

bool is_acceptable_admin_password(std::string_view password) {
  if (password.empty() || password.size() > kMaxAdminPasswordBytes) return false;
  for (std::size_t offset = 0; offset < password.size();) {
    auto code_point = support::next_code_point(password, offset);
    if (!code_point || is_control(*code_point)) return false;
  }
  return true;
}

PersistenceResult<AdminCredential> prepare_admin_credential(std::string_view username, std::string_view password) {
  if (auto valid = validate_account_name(username, /*wide=*/true); !valid) return std::unexpected(valid.error());
  if (!is_acceptable_admin_password(password)) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidPassword));
  }
  auto hash = hash_password(password);
  if (!hash) return std::unexpected(hash.error());
  return AdminCredential{std::string(username), std::move(*hash)};
}

void wipe_secret(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void wipe_secret(std::vector<std::uint8_t>& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

WipedPayload::WipedPayload(std::string_view bytes)
    : buffer_(std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end())) {}

// `clear` keeps the capacity, so the views lent out still point at memory
// the buffer owns: they read the zeros.
WipedPayload::~WipedPayload() { wipe_secret(*buffer_); }

protocol::SharedBytes WipedPayload::bytes() const {
  std::shared_ptr<const std::uint8_t[]> storage(buffer_, buffer_->data());
  return protocol::SharedBytes(std::move(storage), buffer_->data(), buffer_->size());
}

}  // namespace brellix::persistence

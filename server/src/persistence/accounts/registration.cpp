#include "persistence/accounts/registration.h"

#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/change_observers.h"
#include "points/accounts/point_accounts.h"
#include "support/crypto.h"
#include "support/unicode.h"

namespace brellix::persistence {

using detail::fail;
using detail::run_statement;

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;

bool password_acceptable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return false;
  for (char c : password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string_view encoding_text(bool encoded) { return encoded ? "slavanap_encoded" : "raw"; }

PersistenceResult<void> write_wallop(Connection& c, AccountId id, WallopPreferenceChange change) {
  if (change == WallopPreferenceChange::Unchanged) return {};
  auto changed = run_statement(c, "UPDATE user_state SET generic_wallop_preference = ?1 WHERE user_id = ?2",
                               std::string_view(change == WallopPreferenceChange::Hidden ? "hidden" : "visible"), id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

bool has_no_control_characters(std::string_view text) {
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point || *code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) return false;
  }
  return true;
}

PersistenceResult<Blob> register_account(const MainDatabase& database, const AccountRegistration& r) {
  if (r.username.empty() || !has_no_control_characters(r.username))
    return fail(PersistenceErrorKind::InvalidAccountInput);
  if (!has_no_control_characters(r.created_by)) return fail(PersistenceErrorKind::InvalidAccountInput);
  if (!password_acceptable(r.password)) return fail(PersistenceErrorKind::InvalidPassword);

  const std::string key = derive_username_key(r.username);
  auto hash = hash_password(r.password);
  if (!hash) return std::unexpected(hash.error());
  std::vector<std::uint8_t> ciphertext;
  {
    auto cipher = get_application_cipher(database);
    if (!cipher) return std::unexpected(cipher.error());
    auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(r.password));
    if (!sealed) return std::unexpected(sealed.error());
    ciphertext = std::move(*sealed);
  }
  if (r.downloads < 0 || r.uploads < 0 || r.last_ipv4 < 0 || r.last_seen < 0 || r.state_bits < 0) {
    return fail(PersistenceErrorKind::InvalidAccountInput);
  }
  // The same bound as a stamp from a link: a later "last_seen + 1" must stay
  // an integer, or the account could no longer be read.
  const std::int64_t last_seen = std::min(r.last_seen, kMaxLinkLastSeen);

  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(hold.error());
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));

  auto state = read_registration_state_by_key(c, key);
  if (!state && !state.error().is_no_row()) return std::unexpected(std::move(state.error()));
  const bool row_exists = state.has_value();
  if (row_exists) {
    if (auto ok = check_account_id(state->id); !ok) return std::unexpected(ok.error());
    if (state->level > 5) return fail(PersistenceErrorKind::InvalidStoredAccount);
    if (state->present == 1) {
      if (auto kind = parse_password_kind(state->password_kind, r.encoded); !kind) return std::unexpected(kind.error());
    }
  }
  const std::string_view encoding = encoding_text(r.encoded);
  const std::span<const std::uint8_t> new_id(r.new_id);
  Blob written;

  if (!row_exists) {
    if (r.expected_account) return fail(PersistenceErrorKind::AccountNotFound);
    detail::StatementRun run(c);
    run("INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
        "password_kind, level, enabled, created_at, updated_at, created_by) VALUES (?1, ?2, ?3, 1, "
        "?4, 'normal', ?5, 1, unixepoch(), unixepoch(), ?6)",
        new_id, r.username, key, *hash, r.level, r.created_by);
    run("INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, ?2)", new_id,
        std::string_view(r.wallop_preference == WallopPreferenceChange::Hidden ? "hidden" : "visible"));
    run("INSERT INTO user_link_sync (user_id, password_ciphertext, credential_encoding, downloads, "
        "uploads, last_ipv4, last_seen, state_bits, created, created_by, last_set_by) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, unixepoch(), ?9, ?10)",
        new_id, ciphertext, encoding, r.downloads, r.uploads, r.last_ipv4, last_seen, r.state_bits, r.created_by,
        r.last_set_by);
    run("INSERT INTO registration_presence (user_id, present) VALUES (?1, 1)", new_id);
    if (!run.ok()) return std::unexpected(run.error());
    if (!points::create_point_account(c, new_id)) return fail(PersistenceErrorKind::PointInitialization);
    written.assign(new_id.begin(), new_id.end());
  } else if (!r.expected_account) {
    if (state->present == 1) return fail(PersistenceErrorKind::AccountNotFound);
    const AccountId id(state->id);
    if (auto ok = reset_account_for_reregistration(*transaction, id, r.created_by); !ok)
      return std::unexpected(ok.error());
    detail::StatementRun run(c);
    run("UPDATE users SET username = ?1, password_hash = ?2, level = ?3, enabled = 1, created_at = "
        "unixepoch(), updated_at = unixepoch(), created_by = ?4 WHERE id = ?5",
        r.username, *hash, r.level, r.created_by, id);
    run("UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, downloads = "
        "?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, state_bits = ?7, created = unixepoch(), "
        "created_by = ?8, last_set_by = ?9 WHERE user_id = ?10",
        ciphertext, encoding, r.downloads, r.uploads, r.last_ipv4, last_seen, r.state_bits, r.created_by, r.last_set_by,
        id);
    run("UPDATE registration_presence SET present = 1 WHERE user_id = ?1", id);
    if (!run.ok()) return std::unexpected(run.error());
    if (auto ok = write_wallop(c, id, r.wallop_preference); !ok) return std::unexpected(ok.error());
    written = state->id;
  } else {
    if (state->present != 1 || state->id != r.expected_account->id || state->level != r.expected_account->level) {
      return fail(PersistenceErrorKind::AccountNotFound);
    }
    const AccountId id(state->id);
    detail::StatementRun run(c);
    run("UPDATE users SET username = ?1, password_hash = ?2, level = ?3, enabled = 1, updated_at = "
        "unixepoch() WHERE id = ?4",
        r.username, *hash, r.level, id);
    run("UPDATE user_link_sync SET password_ciphertext = ?1, credential_encoding = ?2, downloads = "
        "?3, uploads = ?4, last_ipv4 = ?5, last_seen = ?6, state_bits = ?7, last_set_by = ?8 WHERE "
        "user_id = ?9",
        ciphertext, encoding, r.downloads, r.uploads, r.last_ipv4, last_seen, r.state_bits, r.last_set_by, id);
    if (!run.ok()) return std::unexpected(run.error());
    if (auto ok = write_wallop(c, id, r.wallop_preference); !ok) return std::unexpected(ok.error());
    written = state->id;
  }
  if (auto committed = commit_transaction(*transaction); !committed) return std::unexpected(committed.error());
  account_changed(database, written);
  return written;
}

}  // namespace brellix::persistence

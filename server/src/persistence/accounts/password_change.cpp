#include "persistence/accounts/password_change.h"

#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/change_observers.h"
#include "support/crypto.h"

namespace brellix::persistence {

using detail::fail;

PersistenceResult<bool> change_registered_password(const MainDatabase& database, AccountId user_id,
                                                   std::string_view new_password, bool only_if_unset) {
  if (new_password.size() > 1024) return fail(PersistenceErrorKind::InvalidPassword);
  for (char c : new_password) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail(PersistenceErrorKind::InvalidPassword);
  }
  auto hash = hash_password(new_password);
  if (!hash) return std::unexpected(hash.error());
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(new_password));
  if (!sealed) return std::unexpected(sealed.error());

  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto credential = read_password_credential(*connection, user_id);
  if (!credential) {
    if (credential.error().is_no_row()) return fail(PersistenceErrorKind::AccountNotFound);
    return std::unexpected(std::move(credential.error()));
  }
  auto encoded = parse_credential_encoding(credential->credential_encoding);
  if (!encoded) return std::unexpected(encoded.error());
  if (auto kind = parse_password_kind(credential->password_kind, *encoded); !kind) return std::unexpected(kind.error());

  bool keep = false;
  if (only_if_unset) {
    auto unset = matches_empty_encoded_password(credential->password_hash, *encoded);
    if (!unset) return std::unexpected(unset.error());
    keep = !*unset;
  } else {
    WipedText candidate(credential_for_verification(new_password, *encoded));
    auto matched = verify_password_hash(credential->password_hash, *candidate);
    if (!matched) return std::unexpected(matched.error());
    keep = *matched;
  }
  if (!keep) {
    if (auto ok = store_password_reset(*connection, user_id, *hash, *sealed); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = commit_transaction(*transaction); !ok) return std::unexpected(std::move(ok.error()));
  if (!keep) account_changed(database, user_id);
  return keep;
}

}  // namespace brellix::persistence

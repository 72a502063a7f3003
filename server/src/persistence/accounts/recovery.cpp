#include "persistence/accounts/recovery.h"

#include <string.h>

#include <limits>

#include "observability/recorders.h"
#include "persistence/accounts/account_rows.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/application_secret.h"
#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/passwords.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/accounts/user_listing.h"
#include "persistence/change_observers.h"
#include "support/crypto.h"

namespace brellix::persistence {

using detail::fail;
using detail::prepare_bound;
using detail::run_statement;

namespace {

// Commits; a COMMIT that fails leaves the transaction rolled back.
PersistenceResult<void> commit(Transaction& transaction) { return commit_transaction(transaction); }

PersistenceResult<std::optional<std::string>> read_address(Connection& c, AccountId user_id) {
  auto address = read_recovery_email_address(c, user_id);
  if (address) return std::optional(std::move(*address));
  if (address.error().is_no_row()) return std::optional<std::string>{};
  return std::unexpected(std::move(address.error()));
}

}  // namespace

std::optional<std::string> generate_temporary_password(const std::function<std::optional<std::uint8_t>()>& next_byte) {
  constexpr unsigned kLimit = 256 / kTemporaryPasswordAlphabet.size() * kTemporaryPasswordAlphabet.size();
  std::string password;
  while (password.size() < kTemporaryPasswordLength) {
    const auto byte = next_byte();
    if (!byte) {
      explicit_bzero(password.data(), password.size());
      return std::nullopt;
    }
    if (*byte < kLimit) password += kTemporaryPasswordAlphabet[*byte % kTemporaryPasswordAlphabet.size()];
  }
  return password;
}

std::optional<std::string> generate_temporary_password() {
  return generate_temporary_password([]() -> std::optional<std::uint8_t> {
    std::array<std::uint8_t, 1> byte{};
    if (!support::fill_random(byte)) return std::nullopt;
    return byte[0];
  });
}

PersistenceResult<std::optional<std::string>> read_recovery_email(const MainDatabase& database, AccountId user_id) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return read_address(*connection, user_id);
}

namespace {

// The writes behind the public store and removal. `announce`: the account
// observers hear of the committed change, so that the links are sent it; an
// address that arrived from a link is not, since that link and its network
// already hold it.
PersistenceResult<void> write_address(const MainDatabase& database, AccountId user_id, std::string_view address,
                                      std::string_view updated_by, bool announce) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = require_registered_account(*connection, user_id); !ok) return ok;
  if (auto ok = run_statement(*connection,
                              "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) VALUES "
                              "(?1, ?2, unixepoch(), ?3) ON CONFLICT(user_id) DO UPDATE SET address = "
                              "excluded.address, updated_at = excluded.updated_at, updated_by = excluded.updated_by",
                              user_id, address, updated_by);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = run_statement(*connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto committed = commit(*transaction);
  if (committed && announce) account_changed(database, user_id);
  return committed;
}

PersistenceResult<void> delete_address(const MainDatabase& database, AccountId user_id, bool announce) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = run_statement(*connection, "DELETE FROM account_recovery_emails WHERE user_id = ?1", user_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = run_statement(*connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto committed = commit(*transaction);
  if (committed && announce) account_changed(database, user_id, /*recovery_email=*/true);
  return committed;
}

}  // namespace

PersistenceResult<void> store_recovery_email(const MainDatabase& database, AccountId user_id, std::string_view address,
                                             std::string_view updated_by) {
  return write_address(database, user_id, address, updated_by, /*announce=*/true);
}

PersistenceResult<void> remove_recovery_email(const MainDatabase& database, AccountId user_id) {
  return delete_address(database, user_id, /*announce=*/true);
}

PersistenceResult<bool> apply_linked_recovery_email(const MainDatabase& database, AccountId user_id,
                                                    std::optional<std::string_view> address,
                                                    std::string_view updated_by) {
  auto current = read_recovery_email(database, user_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current && address && **current == *address) return false;
  if (address) {
    if (auto ok = write_address(database, user_id, *address, updated_by, /*announce=*/false); !ok)
      return std::unexpected(ok.error());
    return true;
  }
  if (!*current) return false;
  if (auto ok = delete_address(database, user_id, /*announce=*/false); !ok) return std::unexpected(ok.error());
  return true;
}

PersistenceResult<bool> start_password_reissue(const MainDatabase& database, AccountId user_id,
                                               std::string_view mailed_address, std::string_view temporary_hash,
                                               std::int64_t issued_at, std::int64_t expires_at,
                                               std::string_view issued_by) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto current = read_address(*connection, user_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current || **current != mailed_address) return false;
  if (auto ok = run_statement(*connection,
                              "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, "
                              "issued_by) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(user_id) DO UPDATE SET "
                              "temporary_hash = excluded.temporary_hash, issued_at = excluded.issued_at, expires_at = "
                              "excluded.expires_at, issued_by = excluded.issued_by",
                              user_id, temporary_hash, issued_at, expires_at, issued_by);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = commit(*transaction); !ok) return std::unexpected(ok.error());
  return true;
}

PersistenceResult<ReissueCompletion> complete_password_reissue(const MainDatabase& database, AccountId user_id,
                                                               std::string_view password, std::int64_t now) {
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  Connection& c = *connection;
  auto transaction = Transaction::begin(c, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto statement =
      prepare_bound(c, "SELECT temporary_hash, expires_at FROM password_reissue_pending WHERE user_id = ?1", user_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = detail::step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return ReissueCompletion::NoPending;
  auto hash = lift(statement->column_text(0));
  auto expires_at = lift(statement->column_int64(1));
  if (!hash) return std::unexpected(std::move(hash.error()));
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  statement->reset();
  if (now >= *expires_at) {
    if (auto ok = run_statement(c, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = commit(*transaction); !ok) return std::unexpected(ok.error());
    return ReissueCompletion::Expired;
  }
  auto matched = verify_password_hash(*hash, password);
  if (!matched) return std::unexpected(matched.error());
  if (!*matched) return ReissueCompletion::Mismatch;
  auto new_hash = hash_password(password);
  if (!new_hash) return std::unexpected(new_hash.error());
  auto cipher = get_application_cipher(database);
  if (!cipher) return std::unexpected(cipher.error());
  auto sealed = encrypt_with_application_secret(*cipher, support::as_bytes(password));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto ok = detail::expect_one_change(
          run_statement(c,
                        "UPDATE users SET password_hash = ?1, password_kind = 'normal', updated_at = unixepoch() "
                        "WHERE id = ?2",
                        *new_hash, user_id),
          PersistenceErrorKind::AccountNotFound);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = store_link_credential(c, user_id, std::span<const std::uint8_t>(*sealed), false, "password-reissue");
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = detail::expect_one_change(
          run_statement(c, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id),
          PersistenceErrorKind::InvalidSchema);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = commit(*transaction); !ok) return std::unexpected(ok.error());
  account_changed(database, user_id);
  return ReissueCompletion::Completed;
}

PersistenceResult<std::int64_t> purge_expired_password_reissues(const MainDatabase& database, std::int64_t now) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto deleted = run_statement(*connection, "DELETE FROM password_reissue_pending WHERE expires_at <= ?1", now);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (auto ok = commit(*transaction); !ok) return std::unexpected(ok.error());
  return *deleted;
}

std::string_view reissue_issue_name(ReissueIssue issue) {
  switch (issue) {
    case ReissueIssue::Issued:
      return "issued";
    case ReissueIssue::UnknownTarget:
      return "unknown_target";
    case ReissueIssue::NotPermitted:
      return "not_permitted";
    case ReissueIssue::NoAddress:
      return "no_address";
    case ReissueIssue::SmtpUnconfigured:
      return "smtp_unconfigured";
    case ReissueIssue::SendFailed:
      return "send_failed";
    case ReissueIssue::NotCommitted:
      return "not_committed";
  }
  return "not_committed";
}

ReissueIssue mail_password_reissue(const MainDatabase& database, MailSender& mail, std::string_view target_key,
                                   std::int64_t acting_level, std::string_view issued_by, std::int64_t now) {
  auto target = find_registered_user_by_key(database, target_key);
  if (!target || !target->has_value()) return ReissueIssue::UnknownTarget;
  const RegisteredAccount& account = **target;
  if (acting_level < account.level) return ReissueIssue::NotPermitted;
  auto address = read_recovery_email(database, account.id);
  if (!address || !address->has_value()) return ReissueIssue::NoAddress;
  auto password = generate_temporary_password();
  if (!password) return ReissueIssue::NotCommitted;
  WipedText temporary(std::move(*password));
  switch (mail.send_temporary_password(**address, account.username, *temporary)) {
    case MailOutcome::Sent:
      break;
    case MailOutcome::Unconfigured:
      return ReissueIssue::SmtpUnconfigured;
    case MailOutcome::SendFailed:
      return ReissueIssue::SendFailed;
  }
  auto hash = hash_password(*temporary);
  if (!hash) return ReissueIssue::NotCommitted;
  std::int64_t expires_at = 0;
  if (__builtin_add_overflow(now, kReissueLifetimeSeconds, &expires_at)) {
    expires_at = std::numeric_limits<std::int64_t>::max();
  }
  auto stored = start_password_reissue(database, account.id, **address, *hash, now, expires_at, issued_by);
  if (!stored || !*stored) return ReissueIssue::NotCommitted;
  return ReissueIssue::Issued;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid_text(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return out;
}

}  // namespace brellix::persistence

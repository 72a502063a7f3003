#include "persistence/accounts/account_state.h"

#include "persistence/accounts/auth_guard.h"
#include "persistence/accounts/registration.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/change_observers.h"

namespace brellix::persistence {

using detail::fail;
using detail::optional_int;
using detail::run_statement;

namespace {

// One guarded statement on a fresh connection: the changed rows.
template <typename... Args>
PersistenceResult<std::int64_t> guarded_statement(const MainDatabase& database, std::string_view sql,
                                                  const Args&... args) {
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return run_statement(*connection, sql, args...);
}

}  // namespace

PersistenceResult<void> require_registered_account(Connection& connection, AccountId user_id) {
  auto found = optional_int(connection,
                            "SELECT 1 FROM users JOIN registration_presence ON registration_presence.user_id = "
                            "users.id WHERE users.id = ?1 AND registration_presence.present = 1",
                            user_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->has_value()) return fail(PersistenceErrorKind::AccountNotFound);
  return {};
}

PersistenceResult<void> set_cloak_state(const MainDatabase& database, AccountId user_id, bool cloaked) {
  auto changed = detail::expect_one_change(
      guarded_statement(database,
                        "UPDATE user_link_sync SET state_bits = (state_bits & ?1) | ?2 WHERE user_id = ?3 AND EXISTS "
                        "(SELECT 1 FROM registration_presence WHERE registration_presence.user_id = "
                        "user_link_sync.user_id AND registration_presence.present = 1)",
                        ~kCloakedBit, cloaked ? kCloakedBit : std::int64_t{0}, user_id),
      PersistenceErrorKind::AccountNotFound);
  if (changed) account_changed(database, user_id);
  return changed;
}

PersistenceResult<bool> compare_and_set_muzzle(const MainDatabase& database, AccountId user_id, bool expected,
                                               bool muzzled) {
  auto changed = guarded_statement(
      database,
      "UPDATE user_link_sync SET state_bits = (state_bits & ?1) | ?2 WHERE user_id = ?3 AND (state_bits & ?4) = ?5 "
      "AND EXISTS (SELECT 1 FROM registration_presence WHERE registration_presence.user_id = user_link_sync.user_id "
      "AND registration_presence.present = 1)",
      ~kMuzzledBit, muzzled ? kMuzzledBit : std::int64_t{0}, user_id, kMuzzledBit,
      expected ? kMuzzledBit : std::int64_t{0});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 1) account_changed(database, user_id);
  return *changed == 1;
}

PersistenceResult<void> store_user_mode_state(const MainDatabase& database, AccountId user_id, std::uint64_t user_mode,
                                              bool wallop_hidden) {
  if ((user_mode & ~kUserModeStateMask) != 0) return fail(PersistenceErrorKind::InvalidStoredAccount);
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto stored = optional_int(*connection,
                             "SELECT state_bits FROM user_link_sync JOIN registration_presence ON "
                             "registration_presence.user_id = user_link_sync.user_id WHERE user_link_sync.user_id = ?1 "
                             "AND registration_presence.present = 1",
                             user_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->has_value()) return fail(PersistenceErrorKind::AccountNotFound);
  if (**stored < 0) return fail(PersistenceErrorKind::InvalidStoredAccount);
  const std::int64_t next = static_cast<std::int64_t>(user_mode) | (**stored & kKeptStateBits);
  if (auto ok =
          run_statement(*connection, "UPDATE user_link_sync SET state_bits = ?1 WHERE user_id = ?2", next, user_id);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = run_statement(*connection,
                              "INSERT INTO user_state (user_id, generic_wallop_preference) VALUES (?1, ?2) ON "
                              "CONFLICT(user_id) DO UPDATE SET generic_wallop_preference = "
                              "excluded.generic_wallop_preference",
                              user_id, std::string_view(wallop_hidden ? "hidden" : "visible"));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto committed = commit_transaction(*transaction);
  if (committed) account_changed(database, user_id);
  return committed;
}

PersistenceResult<void> set_registered_user_level(const MainDatabase& database, AccountId user_id,
                                                  std::int64_t expected_level, std::int64_t new_level,
                                                  std::string_view set_by) {
  if (set_by.empty() || !has_no_control_characters(set_by)) return fail(PersistenceErrorKind::InvalidAccountInput);
  auto hold = hold_auth_revision_clock(database);
  if (!hold) return std::unexpected(std::move(hold.error()));
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = Transaction::begin(*connection, TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ok = require_registered_account(*connection, user_id); !ok) return ok;
  if (auto ok = detail::expect_one_change(
          run_statement(*connection,
                        "UPDATE users SET level = ?1, updated_at = unixepoch() WHERE id = ?2 AND level = ?3", new_level,
                        user_id, expected_level),
          PersistenceErrorKind::AccountNotFound);
      !ok) {
    return ok;
  }
  if (auto ok =
          run_statement(*connection, "UPDATE user_link_sync SET last_set_by = ?1 WHERE user_id = ?2", set_by, user_id);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto committed = commit_transaction(*transaction);
  if (committed) account_changed(database, user_id);
  return committed;
}

PersistenceResult<std::optional<std::int64_t>> read_registered_user_level(const MainDatabase& database,
                                                                          AccountId user_id) {
  auto connection = open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto level = optional_int(*connection,
                            "SELECT users.level FROM users JOIN registration_presence ON registration_presence.user_id "
                            "= users.id WHERE users.id = ?1 AND registration_presence.present = 1",
                            user_id);
  if (!level) return std::unexpected(std::move(level.error()));
  if (level->has_value() && (**level < 0 || **level > 5)) return fail(PersistenceErrorKind::InvalidStoredAccount);
  return *level;
}

}  // namespace brellix::persistence

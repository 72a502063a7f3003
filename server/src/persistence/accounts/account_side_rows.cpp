#include "persistence/accounts/account_side_rows.h"

namespace brellix::persistence {

namespace {

PersistenceResult<void> delete_by_user(Connection& connection, std::string_view sql,
                                       std::span<const std::uint8_t> user_id) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_blob(1, user_id); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

}  // namespace

PersistenceResult<void> delete_account_recovery_rows(Connection& connection, std::span<const std::uint8_t> user_id) {
  if (auto ok = delete_by_user(connection, "DELETE FROM password_reissue_pending WHERE user_id = ?1", user_id); !ok) {
    return ok;
  }
  return delete_by_user(connection, "DELETE FROM account_recovery_emails WHERE user_id = ?1", user_id);
}

}  // namespace brellix::persistence

// Small per-account row removals that the re-registration reset runs inside
// the caller's write transaction.
#pragma once

#include <cstdint>
#include <span>

#include "persistence/main_database.h"

namespace brellix::persistence {

// "DELETE FROM password_reissue_pending WHERE user_id = ?1", then
// "DELETE FROM account_recovery_emails WHERE user_id = ?1"; missing rows are
// no error.
PersistenceResult<void> delete_account_recovery_rows(Connection& connection, std::span<const std::uint8_t> user_id);

}  // namespace brellix::persistence

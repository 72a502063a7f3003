// The administrator credential (section `admin_credentials`) and the
// administration access policy (the singleton row of `admin_access_policy`):
// reading and verifying the credential, reading the stored policy, deriving
// the policy in effect, and replacing or removing them with their audit row.
// Each operation opens its own connection to the main database and closes
// it; all are blocking (run them on the blocking pool). Writers of the
// credential take the authentication revision clock before "BEGIN
// IMMEDIATE" and release it after COMMIT or ROLLBACK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "settings/store/small_documents.h"

namespace brellix::settings {

enum class AdminExposure : std::uint8_t { Loopback, Lan, External };
std::string_view admin_exposure_text(AdminExposure exposure);  // "loopback", "lan", "external"
std::optional<AdminExposure> parse_admin_exposure(std::string_view text);

struct StoredAdminAccessPolicy {
  bool password_configured = false;
  AdminExposure exposure = AdminExposure::Loopback;
  bool operator==(const StoredAdminAccessPolicy&) const = default;
};

struct EffectiveAdminAccess {
  bool password_configured = false;
  AdminExposure exposure = AdminExposure::Loopback;
  bool password_required = false;
  AdminExposure effective_exposure = AdminExposure::Loopback;
  bool fell_back = false;
  bool operator==(const EffectiveAdminAccess&) const = default;
};

// Whether a text has the PHC form "$id[$v=N][$params]$salt$hash".
bool is_phc_string(std::string_view text);

// nullopt when there is no row; an unreadable credential, a user name that
// fails the account-name check in wide mode or a hash that is not a PHC
// string is treated as absent and logged as
// "BRELLIX_ADMIN_CREDENTIAL_INVALID treated-as-absent section=admin_credentials".
persistence::PersistenceResult<std::optional<StoredAdminCredential>> read_admin_credentials(
    const persistence::MainDatabase& database);

// The same on an open connection (a pooled one on the hot path of the
// administration session checks).
persistence::PersistenceResult<std::optional<StoredAdminCredential>> check_stored_credential(
    persistence::Connection& connection);

// The credential when the password verifies and the names are equal after
// full Unicode lower-casing. The password is verified whatever the name.
persistence::PersistenceResult<std::optional<StoredAdminCredential>> verify_admin_login(
    const persistence::MainDatabase& database, std::string_view username, std::string_view password);

// An exposure text or password flag outside the allowed values is
// InvalidSchema; a missing row is the no-row error.
persistence::PersistenceResult<StoredAdminAccessPolicy> read_admin_access_policy(
    const persistence::MainDatabase& database);

// Without a configured password only loopback is honoured: a stored `lan` or
// `external` exposure without a password falls back to loopback. A password
// configured without a valid credential falls back the same way.
persistence::PersistenceResult<EffectiveAdminAccess> derive_admin_access_policy(
    const persistence::MainDatabase& database, StoredAdminAccessPolicy stored);

persistence::PersistenceResult<void> replace_admin_credentials(const persistence::MainDatabase& database,
                                                               StoredAdminAccessPolicy policy,
                                                               std::optional<StoredAdminCredential> credential,
                                                               std::string_view actor);

// Removes the credential and resets the policy to loopback without password;
// answers whether a credential row was removed.
persistence::PersistenceResult<bool> remove_admin_credentials(const persistence::MainDatabase& database,
                                                              std::string_view actor);

}  // namespace brellix::settings

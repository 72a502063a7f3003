#include "settings/store/admin_access.h"

#include <nlohmann/json.hpp>

#include "observability/event_line.h"
#include "persistence/account_name_rule.h"
#include "settings/store/auth_revision_clock.h"
#include "settings/store/role_labels.h"
#include "settings/store/sql_helpers.h"
#include "support/password_hash.h"

namespace brellix::settings {

namespace {

using persistence::PersistenceError;
using persistence::PersistenceErrorKind;

constexpr std::string_view kCredentialSection = "admin_credentials";

std::unexpected<PersistenceError> invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

bool is_phc_symbol(char c, std::string_view extra) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         extra.find(c) != std::string_view::npos;
}

bool all_of(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!is_phc_symbol(c, extra)) return false;
  }
  return true;
}

persistence::PersistenceResult<void> update_policy(persistence::Connection& connection, AdminExposure exposure,
                                                   bool password_configured) {
  auto changed = execute_bound(connection,
                               "UPDATE admin_access_policy SET exposure = ?1, password_configured = ?2 "
                               "WHERE singleton = 1",
                               {admin_exposure_text(exposure), std::int64_t{password_configured ? 1 : 0}});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return invalid_schema();
  return {};
}

persistence::PersistenceResult<void> write_audit(persistence::Connection& connection, std::string_view actor,
                                                 const nlohmann::json& details) {
  const auto text = details.dump();
  auto changed = execute_bound(connection,
                               "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) "
                               "VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, 'admin-access', ?3, ?4)",
                               {actor, std::string_view("admin.access.update"), std::string_view("success"),
                                std::string_view(text)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

std::string_view admin_exposure_text(AdminExposure exposure) {
  switch (exposure) {
    case AdminExposure::Loopback: return "loopback";
    case AdminExposure::Lan: return "lan";
    case AdminExposure::External: return "external";
  }
  return "loopback";
}

std::optional<AdminExposure> parse_admin_exposure(std::string_view text) {
  if (text == "loopback") return AdminExposure::Loopback;
  if (text == "lan") return AdminExposure::Lan;
  if (text == "external") return AdminExposure::External;
  return std::nullopt;
}

bool is_phc_string(std::string_view text) {
  if (text.empty() || text.front() != '$') return false;
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  for (;;) {
    const auto end = text.find('$', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() < 3 || parts.size() > 5) return false;
  for (auto part : parts) {
    if (part.empty()) return false;
  }
  if (!all_of(parts[0], "-")) return false;
  std::size_t next = 1;
  if (parts[next].starts_with("v=")) {
    const auto version = parts[next].substr(2);
    if (version.empty() || !all_of(version, "") ||
        version.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++next;
  }
  const std::size_t remaining = parts.size() - next;
  if (remaining == 3) {
    if (!all_of(parts[next], "=,-.") || parts[next].find('=') == std::string_view::npos) return false;
    ++next;
  } else if (remaining != 2) {
    return false;
  }
  return all_of(parts[next], "+/.-") && all_of(parts[next + 1], "+/.-");
}

persistence::PersistenceResult<std::optional<StoredAdminCredential>> read_admin_credentials(
    const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return check_stored_credential(*connection);
}

persistence::PersistenceResult<std::optional<StoredAdminCredential>> check_stored_credential(
    persistence::Connection& connection) {
  auto statement =
      prepare_bound(connection, "SELECT json_value FROM app_settings WHERE section = ?1", {kCredentialSection});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StoredAdminCredential>{};
  auto text = persistence::lift(statement->column_text(0));
  if (!text) return std::unexpected(std::move(text.error()));
  auto credential = read_admin_credential_document(*text);
  if (!credential || !persistence::account_name_is_valid(credential->username, true) || !is_phc_string(credential->password_hash)) {
    observability::write_event_line("BRELLIX_ADMIN_CREDENTIAL_INVALID treated-as-absent section=admin_credentials");
    return std::optional<StoredAdminCredential>{};
  }
  return std::optional(std::move(*credential));
}

persistence::PersistenceResult<std::optional<StoredAdminCredential>> verify_admin_login(
    const persistence::MainDatabase& database, std::string_view username, std::string_view password) {
  auto credential = read_admin_credentials(database);
  if (!credential || !*credential) return credential;
  const auto verified = support::verify_password(password, (*credential)->password_hash);
  const bool names_equal = username_key(username) == username_key((*credential)->username);
  if (verified && *verified && names_equal) return credential;
  return std::optional<StoredAdminCredential>{};
}

persistence::PersistenceResult<StoredAdminAccessPolicy> read_admin_access_policy(
    const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = prepare_bound(
      *connection, "SELECT exposure, password_configured FROM admin_access_policy WHERE singleton = 1", {});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = step_row(*statement);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    persistence::SqliteError no_row;
    no_row.kind = persistence::SqliteErrorKind::NoRow;
    return std::unexpected(PersistenceError::from(std::move(no_row)));
  }
  auto exposure_text = statement->column_text(0);
  auto flag = statement->column_int64(1);
  if (!exposure_text || !flag) return invalid_schema();
  auto exposure = parse_admin_exposure(*exposure_text);
  if (!exposure || (*flag != 0 && *flag != 1)) return invalid_schema();
  return StoredAdminAccessPolicy{*flag == 1, *exposure};
}

persistence::PersistenceResult<EffectiveAdminAccess> derive_admin_access_policy(
    const persistence::MainDatabase& database, StoredAdminAccessPolicy stored) {
  EffectiveAdminAccess effective{stored.password_configured, stored.exposure, false, AdminExposure::Loopback, false};
  if (!stored.password_configured) {
    // Any exposure beyond this computer needs a password.
    effective.effective_exposure = AdminExposure::Loopback;
    effective.fell_back = stored.exposure != AdminExposure::Loopback;
    return effective;
  }
  auto credential = read_admin_credentials(database);
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (!*credential) {
    effective.fell_back = true;
    return effective;
  }
  effective.password_required = true;
  effective.effective_exposure = stored.exposure;
  return effective;
}

persistence::PersistenceResult<void> replace_admin_credentials(const persistence::MainDatabase& database,
                                                               StoredAdminAccessPolicy policy,
                                                               std::optional<StoredAdminCredential> credential,
                                                               std::string_view actor) {
  std::optional<HeldAuthRevisionClock> held;
  if (credential) {
    auto taken = advance_auth_revision_clock(database);
    if (!taken) return std::unexpected(std::move(taken.error()));
    held.emplace(std::move(*taken));
  }
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (credential) {
    const auto text = write_admin_credential_document(*credential);
    auto changed = execute_bound(
        *connection,
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
        "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) DO UPDATE SET "
        "revision = app_settings.revision + 1, json_value = excluded.json_value, "
        "updated_at = excluded.updated_at, updated_by = excluded.updated_by",
        {kCredentialSection, std::string_view(text), actor});
    if (!changed) return std::unexpected(std::move(changed.error()));
  }
  if (auto ok = update_policy(*connection, policy.exposure, policy.password_configured); !ok) return ok;
  nlohmann::json details = {{"credentialsReplaced", credential.has_value()},
                            {"exposure", std::string(admin_exposure_text(policy.exposure))},
                            {"passwordConfigured", policy.password_configured}};
  if (auto ok = write_audit(*connection, actor, details); !ok) return ok;
  return persistence::commit_transaction(*transaction);
}

persistence::PersistenceResult<bool> remove_admin_credentials(const persistence::MainDatabase& database,
                                                              std::string_view actor) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto deleted = execute_bound(*connection, "DELETE FROM app_settings WHERE section = ?1", {kCredentialSection});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (auto ok = update_policy(*connection, AdminExposure::Loopback, false); !ok) return std::unexpected(ok.error());
  nlohmann::json details = {{"credentialsRemoved", *deleted > 0},
                            {"exposure", "loopback"},
                            {"passwordConfigured", false}};
  if (auto ok = write_audit(*connection, actor, details); !ok) return std::unexpected(ok.error());
  if (auto ok = persistence::commit_transaction(*transaction); !ok) return std::unexpected(ok.error());
  return *deleted > 0;
}

}  // namespace brellix::settings

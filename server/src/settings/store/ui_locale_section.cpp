#include "settings/store/ui_locale_section.h"

#include <algorithm>
#include <limits>

#include "settings/store/small_documents.h"
#include "settings/store/sql_helpers.h"

namespace brellix::settings {

namespace {

constexpr std::string_view kSection = "management_ui";

std::unexpected<UiLocaleError> failure(UiLocaleErrorKind kind, std::string cause = {}) {
  return std::unexpected(UiLocaleError{kind, std::move(cause)});
}

std::unexpected<UiLocaleError> database_failure(const persistence::PersistenceError& error) {
  return failure(UiLocaleErrorKind::Database, persistence::persistence_error_detail(error));
}

bool is_pack_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::filesystem::path data_root_of(const persistence::MainDatabase& database) { return database.path.parent_path(); }

std::expected<persistence::Connection, UiLocaleError> open(const persistence::MainDatabase& database) {
  auto connection = persistence::open_main_database(database);
  if (!connection) return failure(UiLocaleErrorKind::Open, persistence::persistence_error_detail(connection.error()));
  return std::move(*connection);
}

}  // namespace

std::string describe(const UiLocaleError& error) {
  switch (error.kind) {
    case UiLocaleErrorKind::InvalidLocale: return "invalid UI locale";
    case UiLocaleErrorKind::RevisionConflict: return "UI locale revision conflict";
    case UiLocaleErrorKind::InvalidRevision: return "invalid UI locale revision";
    case UiLocaleErrorKind::Open: return "failed to open the main database: " + error.cause;
    case UiLocaleErrorKind::Database: return "UI locale database failure: " + error.cause;
    case UiLocaleErrorKind::Document: return "invalid UI locale document";
  }
  return "invalid UI locale";
}

std::expected<std::optional<UiLocaleState>, UiLocaleError> load_management_ui_locale(
    const persistence::MainDatabase& database, const UiLocaleServices& services) {
  auto connection = open(database);
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      prepare_bound(*connection, "SELECT revision, json_value FROM app_settings WHERE section = ?1", {kSection});
  if (!statement) return database_failure(statement.error());
  auto row = step_row(*statement);
  if (!row) return database_failure(row.error());
  if (!*row) return std::optional<UiLocaleState>{};
  auto revision = persistence::lift(statement->column_int64(0));
  if (!revision) return database_failure(revision.error());
  auto text = persistence::lift(statement->column_text(1));
  if (!text) return database_failure(text.error());
  if (*revision < 0) return failure(UiLocaleErrorKind::InvalidRevision);
  auto locale = read_ui_locale_document(*text);
  if (!locale) return failure(UiLocaleErrorKind::Document);
  std::string effective = *locale;
  if (effective != "ja" && effective != "en") {
    if (!is_pack_name(effective)) return failure(UiLocaleErrorKind::InvalidLocale);
    const bool loads = services.language_pack_loads && services.language_pack_loads(data_root_of(database), effective);
    if (!loads) effective = "en";
  }
  if (services.set_ui_locale) services.set_ui_locale(effective);
  return std::optional(UiLocaleState{std::move(effective), *revision});
}

std::expected<UiLocaleState, UiLocaleError> ensure_management_ui_locale(const persistence::MainDatabase& database,
                                                                       const UiLocaleServices& services) {
  auto loaded = load_management_ui_locale(database, services);
  if (!loaded) return std::unexpected(loaded.error());
  if (*loaded) return **loaded;
  {
    auto connection = open(database);
    if (!connection) return std::unexpected(connection.error());
    const auto text = write_ui_locale_document("ja");
    auto inserted = execute_bound(
        *connection,
        "INSERT OR IGNORE INTO app_settings (section, revision, json_value, updated_at, updated_by) "
        "VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3)",
        {kSection, std::string_view(text), std::string_view("management-ui-default")});
    if (!inserted) return database_failure(inserted.error());
  }
  auto again = load_management_ui_locale(database, services);
  if (!again) return std::unexpected(again.error());
  if (!*again) return failure(UiLocaleErrorKind::Database, "the default row is missing");
  return **again;
}

std::expected<UiLocaleState, UiLocaleError> update_management_ui_locale(const persistence::MainDatabase& database,
                                                                       const UiLocaleServices& services,
                                                                       std::uint64_t expected_revision,
                                                                       std::string_view locale,
                                                                       std::string_view actor) {
  std::vector<std::string> accepted;
  if (services.list_language_packs) accepted = services.list_language_packs(data_root_of(database));
  accepted.push_back("ja");
  accepted.push_back("en");
  if (std::find(accepted.begin(), accepted.end(), locale) == accepted.end()) {
    return failure(UiLocaleErrorKind::InvalidLocale);
  }
  if (expected_revision == std::numeric_limits<std::uint64_t>::max()) return failure(UiLocaleErrorKind::InvalidRevision);
  auto connection = open(database);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = persistence::Transaction::begin(*connection, persistence::TransactionMode::Deferred);
  if (!transaction) return database_failure(transaction.error());
  const auto text = write_ui_locale_document(locale);
  const std::uint64_t next = expected_revision + 1;
  if (next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return failure(UiLocaleErrorKind::InvalidRevision);
  }
  auto changed = execute_bound(
      *connection,
      "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "updated_by = ?3 WHERE section = ?4 AND revision = ?5",
      {static_cast<std::int64_t>(next), std::string_view(text), actor, kSection,
       static_cast<std::int64_t>(expected_revision)});
  if (!changed) return database_failure(changed.error());
  if (*changed != 1) return failure(UiLocaleErrorKind::RevisionConflict);
  if (auto ok = persistence::commit_transaction(*transaction); !ok) return database_failure(ok.error());
  if (services.set_ui_locale) services.set_ui_locale(locale);
  return UiLocaleState{std::string(locale), static_cast<std::int64_t>(next)};
}

}  // namespace brellix::settings

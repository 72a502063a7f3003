#include "settings/store/section_store.h"

#include <limits>

#include "persistence/main_database.h"
#include "settings/store/sql_helpers.h"

namespace brellix::settings {

namespace {

constexpr std::string_view kSelectSection = "SELECT revision, json_value FROM app_settings WHERE section = ?1";

// The first row of the section query: nullopt when there is none.
SettingsResult<std::optional<std::pair<std::int64_t, std::string>>> select_section(
    persistence::Connection& connection, std::string_view section) {
  auto statement = lift_persistence(prepare_bound(connection, kSelectSection, {section}));
  if (!statement) return std::unexpected(statement.error());
  auto row = lift_sqlite(statement->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::pair<std::int64_t, std::string>>{};
  auto revision = lift_sqlite(statement->column_int64(0));
  if (!revision) return std::unexpected(revision.error());
  auto text = lift_sqlite(statement->column_text(1));
  if (!text) return std::unexpected(text.error());
  return std::optional(std::pair(*revision, std::move(*text)));
}

}  // namespace

SettingsResult<std::optional<SettingsSectionRow>> read_settings_section(persistence::Connection& connection,
                                                                       std::string_view section) {
  auto row = select_section(connection, section);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<SettingsSectionRow>{};
  if ((*row)->first <= 0) return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
  return std::optional(SettingsSectionRow{static_cast<std::uint64_t>((*row)->first), std::move((*row)->second)});
}

SettingsResult<std::int64_t> update_settings_section_if_revision(persistence::Connection& connection,
                                                                 std::string_view section,
                                                                 std::uint64_t expected_revision,
                                                                 std::uint64_t new_revision,
                                                                 std::string_view json_value,
                                                                 std::string_view updated_by) {
  if (expected_revision > kMaxStoredRevision || new_revision > kMaxStoredRevision) {
    return settings_failure(OpenNapSettingsErrorKind::RevisionOverflow);
  }
  return lift_persistence(execute_bound(
      connection,
      "UPDATE app_settings SET revision = ?1, json_value = ?2, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), updated_by = ?3 WHERE section = ?4 AND revision = ?5",
      {static_cast<std::int64_t>(new_revision), json_value, updated_by, section,
       static_cast<std::int64_t>(expected_revision)}));
}

}  // namespace brellix::settings

// The settings sections of `app_settings`: one JSON document per section
// under a revision that grows by one with every revision-guarded change.
// These are the primitive reads and the guarded update; they run on the
// caller's connection inside whatever transaction the caller holds and never
// open, begin or commit. Writers follow the revision rule: read revision r,
// then inside "BEGIN IMMEDIATE" update from r to r + 1 and require exactly
// one changed row, else RevisionConflict.
// No state of its own; one connection belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sqlite.h"
#include "settings/store/settings_error.h"

namespace brellix::settings {

struct SettingsSectionRow {
  std::uint64_t revision = 0;
  std::string json_value;
  bool operator==(const SettingsSectionRow&) const = default;
};

// The largest revision the database can hold (a signed 64-bit integer).
inline constexpr std::uint64_t kMaxStoredRevision = 9223372036854775807ULL;

// The row, or nullopt when the section has none; a revision of 0 or below is
// InvalidStoredSettings.
SettingsResult<std::optional<SettingsSectionRow>> read_settings_section(persistence::Connection& connection,
                                                                       std::string_view section);

// "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = now,
// updated_by = ?3 WHERE section = ?4 AND revision = ?5"; the changed-row
// count, for the caller to judge. A revision above kMaxStoredRevision is
// RevisionOverflow before anything runs.
SettingsResult<std::int64_t> update_settings_section_if_revision(persistence::Connection& connection,
                                                                 std::string_view section,
                                                                 std::uint64_t expected_revision,
                                                                 std::uint64_t new_revision,
                                                                 std::string_view json_value,
                                                                 std::string_view updated_by);

// Lifts a main-database failure into Persistence.
template <typename T>
SettingsResult<T> lift_persistence(persistence::PersistenceResult<T> result) {
  if (!result) return std::unexpected(OpenNapSettingsError::from(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
template <typename T>
SettingsResult<T> lift_sqlite(persistence::SqliteResult<T> result) {
  return lift_persistence(persistence::lift(std::move(result)));
}

}  // namespace brellix::settings

// OpenNapSettingsError: the error of everything that reads, checks, changes,
// saves or publishes the runtime settings snapshot. A database failure
// carries the main database's own error unchanged.
// Plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "persistence/main_database.h"

namespace brellix::settings {

enum class OpenNapSettingsErrorKind : std::uint8_t {
  Persistence,             // "persistent storage failed"
  InvalidSettings,         // "invalid OpenNap settings"
  InvalidStoredSettings,   // "invalid stored OpenNap settings"
  SettingsNotInitialized,  // "OpenNap settings are not initialized"
  RevisionConflict,        // "OpenNap settings revision conflict"
  RevisionOverflow,        // "OpenNap settings revision overflow"
  InvalidUpdater,          // "invalid settings updater"
};

struct OpenNapSettingsError {
  OpenNapSettingsErrorKind kind = OpenNapSettingsErrorKind::Persistence;
  persistence::PersistenceError persistence;  // Persistence only

  static OpenNapSettingsError of(OpenNapSettingsErrorKind kind) {
    OpenNapSettingsError error;
    error.kind = kind;
    return error;
  }
  static OpenNapSettingsError from(persistence::PersistenceError error) {
    OpenNapSettingsError result;
    result.persistence = std::move(error);
    return result;
  }
  bool is(OpenNapSettingsErrorKind k) const { return kind == k; }
};

std::string_view describe(OpenNapSettingsErrorKind kind);
inline std::string_view describe(const OpenNapSettingsError& error) { return describe(error.kind); }

template <typename T>
using SettingsResult = std::expected<T, OpenNapSettingsError>;

inline std::unexpected<OpenNapSettingsError> settings_failure(OpenNapSettingsErrorKind kind) {
  return std::unexpected(OpenNapSettingsError::of(kind));
}

}  // namespace brellix::settings

// The point side of account creation: reading the stored point settings on
// the caller's connection and giving a new account its point row with the
// initial grant. Runs inside the caller's transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "persistence/main_database.h"
#include "settings/point_settings.h"

namespace brellix::points {

using settings::PointSettings;

enum class PointErrorKind : std::uint8_t {
  Persistence,
  Storage,
  InvalidSettings,
  RevisionConflict,
  AccountNotFound,
  AccountInactive,
  NegativeBalance,
  InsufficientBalance,
  NegativeAmount,
  ArithmeticOverflow,
  DatabaseBusy,
  InvalidStoredBalance,
};
std::string_view describe(PointErrorKind kind);  // "point settings are invalid", ...

struct PointError {
  PointErrorKind kind = PointErrorKind::Storage;
  persistence::PersistenceError persistence;  // Persistence only
  persistence::SqliteError storage;           // Storage only
};

template <typename T>
using PointResult = std::expected<T, PointError>;

struct PointSettingsRevision {
  std::int64_t revision = 0;
  PointSettings settings;
};

// The `points` section: a missing row, unreadable text, a negative revision
// or settings that break the validity rule are InvalidSettings.
PointResult<PointSettingsRevision> read_points_settings_in(persistence::Connection& connection);
// The same read through a statement prepared from `kReadPointsSettingsSql`
// (a connection's cached one), which it binds and steps.
inline constexpr std::string_view kReadPointsSettingsSql =
    "SELECT revision, json_value FROM app_settings WHERE section = ?1";
PointResult<PointSettingsRevision> read_points_settings_with(persistence::Statement& statement);

// Inserts the account's point row with `initialGrant` as its balance.
PointResult<void> create_point_account(persistence::Connection& connection, std::span<const std::uint8_t> user_id);

}  // namespace brellix::points

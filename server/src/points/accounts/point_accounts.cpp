#include "points/accounts/point_accounts.h"

namespace brellix::points {

namespace {

PointError storage_error(persistence::SqliteError error) {
  PointError e;
  e.kind = PointErrorKind::Storage;
  e.storage = std::move(error);
  return e;
}

PointError error_of(PointErrorKind kind) {
  PointError e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string_view describe(PointErrorKind kind) {
  switch (kind) {
    case PointErrorKind::Persistence: return "point storage is unavailable";
    case PointErrorKind::Storage: return "point database operation failed";
    case PointErrorKind::InvalidSettings: return "point settings are invalid";
    case PointErrorKind::RevisionConflict: return "point settings revision conflict";
    case PointErrorKind::AccountNotFound: return "point account was not found";
    case PointErrorKind::AccountInactive: return "point account is not an active registered account";
    case PointErrorKind::NegativeBalance: return "point balance cannot fall below the configured floor";
    case PointErrorKind::InsufficientBalance: return "point balance is insufficient for the transfer";
    case PointErrorKind::NegativeAmount: return "point transfer amount must not be negative";
    case PointErrorKind::ArithmeticOverflow: return "point arithmetic overflow";
    case PointErrorKind::DatabaseBusy: return "point database concurrency limit is busy";
    case PointErrorKind::InvalidStoredBalance: return "stored point balance is invalid";
  }
  return "point database operation failed";
}

PointResult<PointSettingsRevision> read_points_settings_in(persistence::Connection& connection) {
  auto statement = connection.prepare(kReadPointsSettingsSql);
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  return read_points_settings_with(*statement);
}

PointResult<PointSettingsRevision> read_points_settings_with(persistence::Statement& statement) {
  if (auto ok = statement.bind_text(1, "points"); !ok) return std::unexpected(storage_error(ok.error()));
  auto row = statement.step();
  if (!row) return std::unexpected(storage_error(std::move(row.error())));
  if (!*row) return std::unexpected(error_of(PointErrorKind::InvalidSettings));
  auto revision = statement.column_int64(0);
  if (!revision) return std::unexpected(storage_error(std::move(revision.error())));
  auto text = statement.column_optional_text(1);
  if (!text) return std::unexpected(storage_error(std::move(text.error())));
  if (!text->has_value() || *revision < 0) return std::unexpected(error_of(PointErrorKind::InvalidSettings));
  auto settings = settings::read_point_settings_text(**text);
  if (!settings || !settings::point_settings_valid(*settings)) {
    return std::unexpected(error_of(PointErrorKind::InvalidSettings));
  }
  return PointSettingsRevision{*revision, *settings};
}

PointResult<void> create_point_account(persistence::Connection& connection, std::span<const std::uint8_t> user_id) {
  auto settings = read_points_settings_in(connection);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto statement = connection.prepare(
      "INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', "
      "'now'))");
  if (!statement) return std::unexpected(storage_error(std::move(statement.error())));
  if (auto ok = statement->bind_blob(1, user_id); !ok) return std::unexpected(storage_error(ok.error()));
  if (auto ok = statement->bind(2, settings->settings.initial_grant); !ok) {
    return std::unexpected(storage_error(ok.error()));
  }
  if (auto ok = statement->run(); !ok) return std::unexpected(storage_error(ok.error()));
  return {};
}

}  // namespace brellix::points

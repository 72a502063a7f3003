// The data conversions of the migration catalogue: the runtime settings
// document (versions 3, 7, 56, 57) and the points section (version 60).
// Each reads its section on the runner's connection, skips a missing one,
// and stores the converted text in place; a document that cannot be
// converted fails the run as an invalid schema.
#include <utility>

#include "persistence/migration_catalogue.h"
#include "persistence/runtime_document_access.h"
#include "settings/point_settings.h"
#include "settings/runtime_document_migrations.h"

namespace brellix::persistence {

namespace {

PersistenceResult<void> invalid_schema() {
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidSchema));
}

// The stored text of a section; nullopt when the row is missing or NULL.
PersistenceResult<std::optional<std::string>> read_section_row(Connection& connection, std::string_view sql,
                                                               std::optional<std::string_view> section) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (section) {
    if (auto ok = statement->bind_text(1, *section); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(PersistenceError::from(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  return lift(statement->column_optional_text(0));
}

// Applies a conversion to the stored runtime document, when there is one.
// `convert` returns the settings conversion's result; `on_converted` sees
// every successful one before it is stored.
template <typename Convert, typename OnConverted>
PersistenceResult<void> convert_runtime_document(Connection& connection, Convert convert,
                                                 OnConverted on_converted) {
  auto text = read_runtime_document_text(connection);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return {};
  auto converted = convert(**text);
  if (!converted) return invalid_schema();
  return rewrite_runtime_document(connection, on_converted(*converted));
}

template <typename Convert>
PersistenceResult<void> convert_runtime_document(Connection& connection, Convert convert) {
  return convert_runtime_document(connection, convert, [](const std::string& text) -> const std::string& {
    return text;
  });
}

}  // namespace

PersistenceResult<std::optional<std::string>> read_runtime_document_text(Connection& connection) {
  return read_section_row(connection, "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'",
                          std::nullopt);
}

PersistenceResult<std::optional<std::string>> read_section_text(Connection& connection, std::string_view section) {
  return read_section_row(connection, "SELECT json_value FROM app_settings WHERE section = ?1", section);
}

PersistenceResult<void> rewrite_runtime_document(Connection& connection, std::string_view text) {
  auto statement = connection.prepare("UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, text); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

PersistenceResult<void> upgrade_runtime_document_v3(Connection& connection) {
  return convert_runtime_document(connection, settings::upgrade_runtime_document_protocol_locale);
}

PersistenceResult<void> upgrade_runtime_document_v7(Connection& connection) {
  return convert_runtime_document(connection, settings::upgrade_runtime_document_login_policy);
}

PersistenceResult<void> drop_retired_runtime_keys_v56(Connection& connection) {
  return convert_runtime_document(connection, settings::drop_retired_runtime_keys);
}

PersistenceResult<void> clamp_max_sessions_v57(Connection& connection, MigrationRunState& state) {
  return convert_runtime_document(connection, settings::clamp_max_sessions_in_runtime_document,
                                  [&state](const settings::MaxSessionsClamp& clamp) -> const std::string& {
                                    // Reported by the runner only once the whole run has committed.
                                    if (clamp.clamped) {
                                      state.max_sessions_clamped = true;
                                      state.previous_max_sessions = clamp.previous;
                                    }
                                    return clamp.text;
                                  });
}

PersistenceResult<void> ensure_point_negative_limit_v60(Connection& connection) {
  auto text = read_section_text(connection, "points");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!text->has_value()) return {};
  auto upgraded = settings::upgrade_points_settings_json(**text);
  if (!upgraded) return invalid_schema();
  auto statement = connection.prepare("UPDATE app_settings SET json_value = ?1 WHERE section = ?2");
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_text(1, *upgraded); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->bind_text(2, "points"); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (auto ok = statement->run(); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  return {};
}

}  // namespace brellix::persistence

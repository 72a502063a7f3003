#include "settings/store/snapshot_load.h"

#include "persistence/attached_pool.h"
#include "settings/store/one_flag_sections.h"
#include "settings/store/role_labels.h"
#include "settings/store/snapshot_documents.h"
#include "settings/store/sql_helpers.h"
#include "support/text_codec.h"

namespace brellix::settings {

namespace {

using persistence::TransactionMode;

// A connection of the server's pool when one is attached to the database,
// else one of its own that closes with the lease.
SettingsResult<persistence::PooledConnection> lease_connection(const persistence::MainDatabase& database) {
  return lift_persistence(persistence::lease_main_connection(database));
}

// SQLite's answer when a read transaction asks for the write lock after
// another connection committed: its snapshot is stale and it may not write.
constexpr int kBusySnapshot = 517;

bool lost_write_race(const OpenNapSettingsError& error) {
  return error.is(OpenNapSettingsErrorKind::Persistence) &&
         error.persistence.is(persistence::PersistenceErrorKind::Storage) &&
         error.persistence.storage.code == kBusySnapshot;
}

SettingsResult<OpenNapSettingsRecord> parse_with_flags(persistence::Connection& connection,
                                                       const RuntimeSectionRows& rows) {
  auto record = parse_settings_snapshot(*rows.listeners, *rows.runtime, *rows.identity);
  if (!record) return record;
  auto settings = lift_persistence(load_multi_login_settings(connection, std::move(record->settings)));
  if (!settings) return std::unexpected(settings.error());
  record->settings = std::move(*settings);
  return record;
}

// The load-time repairs, then COMMIT. A stored document that already holds
// what the repairs would write is left alone: no statement that writes runs,
// so a load in a read transaction never asks for the write lock.
SettingsResult<OpenNapSettingsRecord> repair_and_commit(persistence::Connection& connection,
                                                        persistence::Transaction& transaction,
                                                        OpenNapSettingsRecord record) {
  if (auto ok = check_role_label_collisions(connection, record.settings); !ok) return std::unexpected(ok.error());
  auto stored = load_repairs_stored(connection, record.settings);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    if (auto ok = store_announcement_sender_key(connection, record.settings.announcement_sender); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = store_role_labels(connection, record.settings); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = lift_persistence(persistence::commit_transaction(transaction)); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

std::optional<ServerId> random_server_id() {
  auto text = support::uuid_v4_text();
  if (!text) return std::nullopt;
  return parse_server_id(*text);
}

}  // namespace

SettingsResult<RuntimeSectionRows> read_runtime_section_rows(persistence::Connection& connection,
                                                             bool stop_at_first_absent) {
  RuntimeSectionRows rows;
  auto listeners = read_settings_section(connection, kListenersSection);
  if (!listeners) return std::unexpected(listeners.error());
  rows.listeners = std::move(*listeners);
  if (stop_at_first_absent && !rows.listeners) return rows;
  auto runtime = read_settings_section(connection, kRuntimeSection);
  if (!runtime) return std::unexpected(runtime.error());
  rows.runtime = std::move(*runtime);
  if (stop_at_first_absent && !rows.runtime) return rows;
  auto identity = read_settings_section(connection, kIdentitySection);
  if (!identity) return std::unexpected(identity.error());
  rows.identity = std::move(*identity);
  return rows;
}

SettingsResult<void> bootstrap_settings_sections(persistence::Connection& connection, const ServerId& server_id,
                                                 const OpenNapSettings& settings) {
  auto texts = serialise_settings_documents(settings);
  if (!texts) return std::unexpected(texts.error());
  const auto identity = identity_document_text(server_id);
  const std::pair<std::string_view, std::string_view> sections[] = {
      {kListenersSection, texts->listeners}, {kRuntimeSection, texts->runtime}, {kIdentitySection, identity}};
  for (const auto& [section, text] : sections) {
    auto inserted = lift_persistence(execute_bound(
        connection,
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
        "VALUES (?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?4)",
        {section, std::int64_t{1}, text, std::string_view("system-bootstrap")}));
    if (!inserted) return std::unexpected(inserted.error());
  }
  return {};
}

namespace {

SettingsResult<OpenNapSettingsRecord> load_stored_snapshot(const persistence::MainDatabase& database,
                                                           TransactionMode mode) {
  auto lease = lease_connection(database);
  if (!lease) return std::unexpected(lease.error());
  persistence::Connection& connection = **lease;
  auto transaction = lift_persistence(persistence::Transaction::begin(connection, mode));
  if (!transaction) return std::unexpected(transaction.error());
  auto rows = read_runtime_section_rows(connection, true);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->listeners || !rows->runtime || !rows->identity) {
    return settings_failure(OpenNapSettingsErrorKind::SettingsNotInitialized);
  }
  auto record = parse_with_flags(connection, *rows);
  if (!record) return record;
  return repair_and_commit(connection, *transaction, std::move(*record));
}

}  // namespace

// Read first, in a read transaction: a load that finds nothing to repair
// takes no write lock and waits for no writer. One that must write back and
// finds that a save committed since its read loads again under the write
// lock, where no save can come between.
SettingsResult<OpenNapSettingsRecord> load_settings_snapshot(const persistence::MainDatabase& database) {
  auto loaded = load_stored_snapshot(database, TransactionMode::Deferred);
  if (!loaded && lost_write_race(loaded.error())) loaded = load_stored_snapshot(database, TransactionMode::Immediate);
  return loaded;
}

SettingsResult<OpenNapSettingsRecord> load_or_bootstrap_settings_snapshot(const persistence::MainDatabase& database,
                                                                          std::string first_run_server_name) {
  auto lease = lease_connection(database);
  if (!lease) return std::unexpected(lease.error());
  persistence::Connection* connection = &**lease;
  auto transaction = lift_persistence(persistence::Transaction::begin(*connection, TransactionMode::Immediate));
  if (!transaction) return std::unexpected(transaction.error());
  auto rows = read_runtime_section_rows(*connection, false);
  if (!rows) return std::unexpected(rows.error());
  const int present = int{rows->listeners.has_value()} + int{rows->runtime.has_value()} +
                      int{rows->identity.has_value()};
  if (present == 3) {
    auto record = parse_with_flags(*connection, *rows);
    if (!record) return record;
    return repair_and_commit(*connection, *transaction, std::move(*record));
  }
  if (present != 0) return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
  auto settings = default_settings_snapshot(std::move(first_run_server_name));
  if (!settings) return std::unexpected(settings.error());
  auto server_id = random_server_id();
  if (!server_id) return settings_failure(OpenNapSettingsErrorKind::InvalidSettings);
  if (auto ok = bootstrap_settings_sections(*connection, *server_id, *settings); !ok) {
    return std::unexpected(ok.error());
  }
  return repair_and_commit(*connection, *transaction, OpenNapSettingsRecord{std::move(*settings), 1, *server_id});
}

SettingsResult<std::optional<OpenNapSettingsRecord>> read_settings_snapshot(const persistence::MainDatabase& database) {
  auto lease = lease_connection(database);
  if (!lease) return std::unexpected(lease.error());
  persistence::Connection* connection = &**lease;
  auto transaction = lift_persistence(persistence::Transaction::begin(*connection, TransactionMode::Deferred));
  if (!transaction) return std::unexpected(transaction.error());
  auto rows = read_runtime_section_rows(*connection, false);
  if (!rows) return std::unexpected(rows.error());
  const int present = int{rows->listeners.has_value()} + int{rows->runtime.has_value()} +
                      int{rows->identity.has_value()};
  if (present == 0) return std::optional<OpenNapSettingsRecord>{};
  if (present != 3) return settings_failure(OpenNapSettingsErrorKind::InvalidStoredSettings);
  auto record = parse_with_flags(*connection, *rows);
  if (!record) return std::unexpected(record.error());
  return std::optional(std::move(*record));
}

}  // namespace brellix::settings

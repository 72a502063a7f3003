#include "persistence/hourly_backup.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

namespace brellix::persistence::backup_restore {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

std::expected<void, std::error_code> remove_file(const fs::path& path) {
  std::error_code code;
  fs::remove(path, code);
  if (code) return std::unexpected(code);
  return {};
}

// Deletes one expired generation: its database, its manifest, then any
// side file that is a regular file (a folder of that name stays).
std::expected<void, std::error_code> delete_generation(const fs::path& folder, const BackupManifest& manifest) {
  const fs::path database = folder / manifest.database_file;
  if (auto removed = remove_file(database); !removed) return removed;
  if (auto removed = remove_file(backup_manifest_path(folder, manifest.database_file)); !removed) return removed;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    const fs::path side = with_suffix(database, suffix);
    std::error_code code;
    if (fs::is_regular_file(fs::symlink_status(side, code))) {
      if (auto removed = remove_file(side); !removed) return removed;
    }
  }
  return {};
}

}  // namespace

BackupResult<std::uint32_t> read_backup_retention_days(const BackupContext& context) {
  auto connection = open_main_database(context.main_database);
  if (!connection) return std::unexpected(BackupError::persistence(connection.error()));
  return read_stored_retention_days(*connection);
}

BackupResult<std::uint32_t> read_stored_retention_days(Connection& connection) {
  auto row = read_settings_json_row(connection, "open_nap_runtime");
  if (!row) {
    if (row.error().kind == SqliteErrorKind::NoRow) return kDefaultBackupRetentionDays;
    return std::unexpected(BackupError::sqlite(row.error()));
  }
  if (!row->has_value()) return kDefaultBackupRetentionDays;

  const nlohmann::json document = nlohmann::json::parse(**row, nullptr, false);
  if (document.is_discarded()) return std::unexpected(BackupError::of(BackupErrorKind::Manifest, "not JSON"));
  if (!document.is_object()) return kDefaultBackupRetentionDays;
  const auto member = document.find("retentionDays");
  if (member == document.end() || !member->is_number_unsigned()) return kDefaultBackupRetentionDays;
  const auto days = member->get<std::uint64_t>();
  if (days < 1 || days > std::numeric_limits<std::uint32_t>::max()) return kDefaultBackupRetentionDays;
  return static_cast<std::uint32_t>(days);
}

BackupResult<bool> run_hourly_backup(const BackupContext& context) {
  auto fresh = write_backup_generation(context, "hourly");
  if (!fresh) return std::unexpected(std::move(fresh.error()));

  auto listed = list_backup_generations(context.backups_folder);
  if (!listed) return std::unexpected(BackupError::io(listed.error()));

  // The newest earlier generation.
  const BackupManifest* newest = nullptr;
  for (const auto& manifest : *listed) {
    if (manifest.database_file == fresh->database_file) continue;
    if (newest == nullptr || newer_generation(manifest, *newest)) newest = &manifest;
  }
  if (newest != nullptr && newest->sha256 == fresh->sha256) {
    if (auto removed = remove_file(context.backups_folder / fresh->database_file); !removed) {
      return std::unexpected(BackupError::io(removed.error()));
    }
    if (auto removed = remove_file(backup_manifest_path(context.backups_folder, fresh->database_file)); !removed) {
      return std::unexpected(BackupError::io(removed.error()));
    }
    return false;
  }

  auto retention = read_backup_retention_days(context);
  if (!retention) return std::unexpected(std::move(retention.error()));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) {
    return std::unexpected(BackupError::of(BackupErrorKind::InvalidInput, "clock before 1970"));
  }
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // At most 4,294,967,295 days: the product stays far inside 64 bits.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(*retention) * kSecondsPerDay;

  auto generations = list_backup_generations(context.backups_folder);
  if (!generations) return std::unexpected(BackupError::io(generations.error()));
  std::sort(generations->begin(), generations->end(), newer_generation);
  if (generations->size() <= kAlwaysKeptGenerations) return true;
  for (auto it = generations->begin() + kAlwaysKeptGenerations; it != generations->end(); ++it) {
    if (it->created_at_unix >= cutoff) continue;
    if (auto deleted = delete_generation(context.backups_folder, *it); !deleted) {
      return std::unexpected(BackupError::io(deleted.error()));
    }
  }
  return true;
}

}  // namespace brellix::persistence::backup_restore

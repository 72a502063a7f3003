// The hourly backup of main.sqlite: a generation of kind "hourly" that is
// kept only when it differs from the newest earlier generation, followed by
// the retention pass that deletes generations older than the configured
// number of days (the newest generation always stays). The background task
// calls it on the blocking pool once an hour; it keeps no state of its own.
#pragma once

#include <cstdint>

#include "persistence/backup_generations.h"

namespace brellix::persistence::backup_restore {

inline constexpr std::uint32_t kDefaultBackupRetentionDays = 90;

// `retentionDays` of the stored runtime settings document when it is an
// integer from 1 to 4,294,967,295; 90 otherwise (also when the section is
// missing). A document that is not JSON fails with Manifest.
BackupResult<std::uint32_t> read_backup_retention_days(const BackupContext& context);
// The same read on the caller's connection (the statistics route clamps its
// range to it on every request).
BackupResult<std::uint32_t> read_stored_retention_days(Connection& connection);

// True when the new generation was kept and retention ran; false when it
// duplicated the newest earlier generation and was removed again.
BackupResult<bool> run_hourly_backup(const BackupContext& context);

}  // namespace brellix::persistence::backup_restore

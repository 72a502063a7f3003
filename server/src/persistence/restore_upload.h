// The backup routes' jobs that the administration's own handlers call: the
// manual backup, the restore from a generation by name, and the restore
// upload received piece by piece (its length checked before any byte is
// read). Every function blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/backup_routes.h"

namespace brellix::persistence::backup_restore {

// A manual backup: the generation, its audit record and event, then the
// view that lists it. The one job behind POST /api/v1/admin/backup/run and
// the management backend's backup.
BackupResult<BackupSettings> run_manual_backup_job(const BackupContext& context, std::string_view actor);

// Stages the generation `file_name` names (a plain name ending in
// ".sqlite"): 200 {"restartRequired","auditWarning"} or the refusal.
AdminResponse restore_from_generation(const BackupContext& context, std::string_view file_name,
                                      std::string_view actor);

// Free bytes of the file system that holds a folder; none when unknown.
using FreeSpaceReader = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
FreeSpaceReader statvfs_free_space();

// The upload's declared length, checked before any byte of its body is
// read: 400 invalid_restore_upload without a valid Content-Length of at
// least 100, 413 with the body-too-large text when it is over half of the
// data root's free space less a reserve (the larger of 256 MiB and the size
// of main.sqlite: staging copies the upload again and backs up main.sqlite).
std::expected<std::uint64_t, AdminResponse> check_restore_upload(const BackupContext& context,
                                                                 const HeaderList& headers,
                                                                 const FreeSpaceReader& free_space);

// The next piece of an upload's body (blocking): a piece, none at the end of
// the body, or false in the error slot when the body could not be read.
using UploadChunkSource = std::function<std::expected<std::optional<std::string>, bool>()>;

// Receives a checked upload under the upload lock: writes its pieces to
// state/restore-upload.sqlite, checks the SQLite header at the 100th byte
// (a refusal stops reading at once), makes the file and its folder durable,
// stages it, and removes the upload whatever the outcome. Blocking.
AdminResponse receive_restore_upload(const BackupContext& context, std::uint64_t declared, std::string_view actor,
                                     const UploadChunkSource& next);

}  // namespace brellix::persistence::backup_restore

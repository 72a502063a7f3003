// Whether a data root is free for a staged import: no restore waits and no
// rollback copy is kept. Blocking file work.
#pragma once

#include <expected>
#include <filesystem>

#include "import/import_error.h"

namespace brellix::import {

// No file of the state/pending-restore.sqlite family (RestorePending,
// RestorePendingBlocked with the side files, PendingRestoreLeftovers when
// only side files exist); no file of the state/main-before-restore.sqlite
// family (RollbackCopyPresent).
std::expected<void, ImportError> check_no_pending_restore(const std::filesystem::path& data_root);
std::expected<void, ImportError> check_no_rollback_copy(const std::filesystem::path& data_root);

}  // namespace brellix::import

#include "import/restore_state_checks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "persistence/backup_generations.h"

namespace brellix::import {

namespace {

namespace fs = std::filesystem;
namespace restore = persistence::backup_restore;

std::vector<std::string> path_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(path.string());
  return texts;
}

ImportError with_cause(ImportErrorKind kind, std::string cause) {
  ImportError error{kind};
  error.causes.push_back(std::move(cause));
  return error;
}

}  // namespace

std::expected<void, ImportError> check_no_pending_restore(const fs::path& data_root) {
  const auto pending = restore::pending_restore_path(data_root);
  auto found = restore::existing_database_files(pending);
  if (!found) return std::unexpected(with_cause(ImportErrorKind::RestoreStateUncheckable, found.error().message()));
  if (found->empty()) return {};
  if (std::find(found->begin(), found->end(), pending) != found->end()) {
    std::vector<fs::path> leftovers;
    for (const auto& path : *found) {
      if (path != pending) leftovers.push_back(path);
    }
    std::sort(leftovers.begin(), leftovers.end());
    if (leftovers.empty()) return std::unexpected(ImportError{ImportErrorKind::RestorePending});
    ImportError blocked{ImportErrorKind::RestorePendingBlocked};
    blocked.paths = path_texts(leftovers);
    return std::unexpected(std::move(blocked));
  }
  ImportError leftovers{ImportErrorKind::PendingRestoreLeftovers};
  leftovers.paths = path_texts(*found);
  return std::unexpected(std::move(leftovers));
}

std::expected<void, ImportError> check_no_rollback_copy(const fs::path& data_root) {
  auto found = restore::existing_database_files(data_root / "state" / "main-before-restore.sqlite");
  if (!found) return std::unexpected(with_cause(ImportErrorKind::RestoreStateUncheckable, found.error().message()));
  if (found->empty()) return {};
  ImportError present{ImportErrorKind::RollbackCopyPresent};
  present.paths = path_texts(*found);
  return std::unexpected(std::move(present));
}

}  // namespace brellix::import

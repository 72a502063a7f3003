// Every failure of reading a Tolvane folder, checking an import target,
// staging a copy or swapping it in: one value of `ImportError`, with its
// fixed display text and the import report (the JSON object the command
// line prints and the start-up step logs and records).
// Values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/tolvane_bans.h"
#include "import/tolvane_config.h"
#include "import/tolvane_servers.h"
#include "import/tolvane_text.h"
#include "import/tolvane_users.h"

namespace brellix::import {

enum class ImportErrorKind : std::uint8_t {
  FolderFileUnreadable, UsersFile, PathUnresolvable, FolderOverlapsDataRoot, RestorePending, RestorePendingBlocked,
  PendingRestoreLeftovers, RollbackCopyPresent, RestoreStateUncheckable, TargetHasUsers, TargetHasLinkedServers,
  TargetHasSavedSettings, TargetSettings, TargetUserIdBlacklist, PreImportBackup, TargetDatabase, ConfigUnreadable,
  ConfigKey, ServersFile, BansLine, MotdLine, TargetChannels, TargetPasswordDenyList, TargetFilenameBlockList,
  TargetPoints, TargetLinkSettings, TargetLogOutput, TargetChanged, StagedCopy, StagedFilesNotRemoved,
  SwapRolledBack, SwapNotUndone, StagedCopyDisappeared,
};

// A failed configuration entry of the mapping (case ConfigKey).
struct ConfigKeyProblem {
  std::optional<std::uint64_t> line{};
  std::string section{};
  std::string key{};
  std::string reason{};       // display text of the reason
  std::string reason_code{};  // "not-0-or-1", ...
  std::optional<std::string> related_section{};
  std::optional<std::string> related_key{};
  std::optional<std::uint64_t> item{};
  std::optional<std::uint64_t> piece{};
};

struct ImportError {
  ImportErrorKind kind = ImportErrorKind::FolderFileUnreadable;
  // FolderFileUnreadable: the file; PathUnresolvable: "source" or
  // "data-root"; TargetChanged: the settings family; SwapRolledBack and
  // SwapNotUndone: the reason text.
  std::string word{};
  std::uint64_t count = 0;         // TargetHasUsers, TargetHasLinkedServers
  std::vector<std::string> paths{};  // path-list cases
  std::string backup_file{};         // SwapRolledBack, SwapNotUndone
  std::optional<std::string> previous_database{};  // SwapNotUndone
  std::optional<std::string> import_copy{};        // SwapNotUndone
  std::optional<std::string> rollback_error{};     // SwapNotUndone, report only
  std::optional<TolvaneUsersError> users{};
  std::optional<TolvaneConfigError> config{};
  std::optional<ConfigKeyProblem> config_key{};
  std::optional<TolvaneServersError> servers{};
  std::optional<TolvaneBansError> bans{};
  std::optional<MotdLineError> motd{};
  // The display texts of the wrapped error and its sources, outermost first.
  std::vector<std::string> causes{};
  // StagedFilesNotRemoved: the error that stopped the import (one level).
  std::vector<ImportError> held{};

  static ImportError of(ImportErrorKind kind) { return ImportError{kind}; }
  static ImportError unreadable(std::string_view file, std::string cause);
};

// The display text of each case.
std::string describe(const ImportError& error);

// The import report: {"causes", "error", "message", "stage", ...case keys},
// keys in byte order, as compact JSON text.
std::string render_import_report(const ImportError& error);

}  // namespace brellix::import

// The one-shot commands over another server's data folder: the folder
// listing `inventory-tolvane` (changes nothing) and `import-tolvane`. Each answers the process's
// exit code: 0 success, 1 failure after the arguments were accepted, 2
// usage error. Called from the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "persistence/staged_restore.h"

namespace brellix::entry {

int inventory_tolvane_command(std::span<const std::string> arguments);
// `import-tolvane --source <path> [--data-root <path> [--apply]]`: reads the
// folder and prints what it holds; plans against the built-in defaults, or
// against a data root that `init` prepared and no server has served; with
// `--apply` imports everything into it under the data-root lock.
int import_tolvane_command(std::span<const std::string> arguments);

// Serve's step before a pending restore is applied and main.sqlite opened:
// applies a staged Tolvane import, reports it in event lines and records a
// failure in the audit log. False: the swap could not be undone and the
// start must stop (exit code 1). Blocking; runs under the data-root lock.
bool apply_staged_import_at_start(const std::filesystem::path& data_root, std::int64_t now,
                                  const persistence::backup_restore::RestoreApplyOptions& swap = {});

}  // namespace brellix::entry

// The server-configuration command's three operations for the executors:
// list, query and change a legacy server variable. Each runs its storage
// work on the blocking pool and never blocks the calling task's thread.
// Safe from any task; the context is copied into the blocking job.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/scheduler.h"
#include "settings/store/legacy_config_vars.h"

namespace brellix::settings {

// Leaves out whatever cannot be read; never fails.
runtime::Awaitable<std::vector<std::pair<std::string, std::string>>> list_legacy_config_vars(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, LegacyConfigContext context);

// nullopt: no such variable.
// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<ConfigVarResult<std::optional<std::string>>> query_legacy_config_var(runtime::BlockingPool& pool,
                                                                                       LegacyConfigContext context,
                                                                                       std::string name);

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<ConfigVarResult<void>> change_legacy_config_var(runtime::BlockingPool& pool,
                                                                   LegacyConfigContext context, std::string name,
                                                                   std::string value, std::string updater);

}  // namespace brellix::settings

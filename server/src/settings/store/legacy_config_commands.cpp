#include "settings/store/legacy_config_commands.h"

namespace brellix::settings {

runtime::Awaitable<std::vector<std::pair<std::string, std::string>>> list_legacy_config_vars(
    // kept alive by: the scheduler or the test that owns the pool
    runtime::BlockingPool& pool, LegacyConfigContext context) {
  auto job = [context = std::move(context)] { return list_legacy_config_vars_now(context); };
  auto listed = co_await runtime::run_blocking(pool, std::move(job));
  co_return listed ? std::move(*listed) : std::vector<std::pair<std::string, std::string>>{};
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<ConfigVarResult<std::optional<std::string>>> query_legacy_config_var(runtime::BlockingPool& pool,
                                                                                       LegacyConfigContext context,
                                                                                       std::string name) {
  auto job = [context = std::move(context), name = std::move(name)] {
    return query_legacy_config_var_now(context, name);
  };
  ConfigVarResult<std::optional<std::string>> result = std::unexpected(ConfigVarError::StorageFailed);
  auto answer = co_await runtime::run_blocking(pool, std::move(job));
  if (answer) result = std::move(*answer);
  co_return result;
}

// kept alive by: the scheduler or the test that owns the pool
runtime::Awaitable<ConfigVarResult<void>> change_legacy_config_var(runtime::BlockingPool& pool,
                                                                   LegacyConfigContext context, std::string name,
                                                                   std::string value, std::string updater) {
  auto job = [context = std::move(context), name = std::move(name), value = std::move(value),
              updater = std::move(updater)] { return change_legacy_config_var_now(context, name, value, updater); };
  ConfigVarResult<void> result = std::unexpected(ConfigVarError::StorageFailed);
  auto answer = co_await runtime::run_blocking(pool, std::move(job));
  if (answer) result = std::move(*answer);
  co_return result;
}

}  // namespace brellix::settings

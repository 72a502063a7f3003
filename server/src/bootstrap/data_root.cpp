#include "bootstrap/data_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"

namespace brellix::bootstrap {
namespace {

constexpr std::string_view kAbsoluteRecovery =
    "provide an absolute data root path (--data-root for serve and reset-admin-password, --data-dir for init)";
constexpr std::string_view kSidecarSuffixes[] = {"-wal", "-shm", "-journal"};

std::expected<void, StartupFailure> complete_layout(const std::filesystem::path& root) {
  const std::filesystem::path main = root / "main.sqlite";
  std::error_code code;
  if (!std::filesystem::exists(main, code)) {
    for (std::string_view suffix : kSidecarSuffixes) {
      std::filesystem::path sidecar = root / ("main.sqlite" + std::string(suffix));
      if (std::filesystem::exists(sidecar, code)) {
        return std::unexpected(new_startup_error("inspect-data-root-layout", sidecar,
                                                 "move the leftover file aside; its main.sqlite is not in this data root",
                                                 "main.sqlite sidecar exists without main.sqlite"));
      }
    }
  }
  for (std::string_view name : {"backups", "logs", "state"}) {
    const std::filesystem::path folder = root / name;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(new_startup_error("create-data-root-layout", folder,
                                               "correct the path or permissions and retry", std::strerror(errno)));
    }
  }
  return {};
}

StartupFailure lock_failure(const std::filesystem::path& root, const platform::DataRootLockError& error,
                            std::string_view recovery) {
  return new_startup_error("acquire-data-root-lock", root, recovery, platform::describe(error));
}

}  // namespace

StartupFailure new_startup_error(std::string_view stage, const std::filesystem::path& path,
                                 std::string_view recovery, std::string_view source) {
  return StartupFailure{std::string(stage), path.string(), std::string(recovery), std::string(source)};
}

StartupFailure relative_data_root_failure(const std::filesystem::path& root) {
  return new_startup_error("validate-data-root", root, kAbsoluteRecovery, "data root must be absolute");
}

std::string fmt_persistence_error(const persistence::PersistenceError& error) { return persistence::describe(error); }

bool data_root_is_initialized(const std::filesystem::path& root) {
  std::error_code code;
  return std::filesystem::is_regular_file(root / "main.sqlite", code);
}

std::expected<HeldDataRoot, StartupFailure> acquire_data_root_lock(const std::filesystem::path& root,
                                                                   const platform::LockWaitClock& clock) {
  if (!platform::is_absolute_path(root.native())) {
    return std::unexpected(relative_data_root_failure(root));
  }
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(
        new_startup_error("create-data-root", root, "correct the path or permissions and retry", std::strerror(errno)));
  }
  auto lock = platform::wait_for_data_root_lock(root, clock);
  if (!lock) {
    return std::unexpected(
        lock_failure(root, lock.error(), "close the other Brellix process or correct data-root permissions"));
  }
  if (auto layout = complete_layout(root); !layout) return std::unexpected(layout.error());
  return HeldDataRoot{root, std::move(*lock)};
}

std::expected<HeldDataRoot, StartupFailure> open_existing_data_root(const std::filesystem::path& root) {
  if (!platform::is_absolute_path(root.native())) {
    return std::unexpected(relative_data_root_failure(root));
  }
  if (!data_root_is_initialized(root)) {
    return std::unexpected(new_startup_error("validate-data-root", root,
                                             "specify a data root that contains main.sqlite (created by init or serve)",
                                             "data root is not initialized"));
  }
  auto lock = platform::try_lock_data_root(root);
  if (!lock) return std::unexpected(lock_failure(root, lock.error(), "stop the Brellix server that uses this data root first"));
  if (auto layout = complete_layout(root); !layout) return std::unexpected(layout.error());
  return HeldDataRoot{root, std::move(*lock)};
}

}  // namespace brellix::bootstrap

#include "entry/commands.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

#include "bootstrap/data_root.h"
#include "entry/import_commands.h"
#include "entry/resident.h"
#include "entry/serve.h"
#include "observability/version.h"
#include "persistence/migrations.h"
#include "platform/system.h"
#include "settings/store/admin_access.h"
#include "support/unicode.h"

namespace brellix::entry {
namespace {

constexpr std::string_view kResetUsage =
    "unsupported arguments: use reset-admin-password [--data-root <absolute-path>] (removes the admin panel "
    "username and password and sets admin access to this PC only without a password; stop the server that uses "
    "the data root first)\n";

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int init_command(std::span<const std::string> arguments) {
  if (arguments.size() != 2 || arguments[0] != "--data-dir") {
    write_to(stderr, "unsupported arguments: use init --data-dir <absolute-path>\n");
    return 2;
  }
  auto held = bootstrap::acquire_data_root_lock(arguments[1]);
  if (!held) return report_startup_failure(held.error());
  const auto path = held->main_database_path();
  auto opened = bootstrap::open_main_database_at_start(path, persistence::CreateMissing::Always);
  if (!opened) return report_startup_failure(opened.error());
  if (opened->findings.wal_missing) write_to(stderr, bootstrap::wal_missing_line(path) + "\n");
  return 0;
}

int reset_admin_password_command(std::span<const std::string> arguments) {
  std::filesystem::path root;
  if (arguments.empty()) {
    auto folder = platform::executable_directory();
    if (!folder) {
      write_to(stderr, "reset-admin-password could not locate the program directory: " + folder.error() + "\n");
      return 2;
    }
    root = *folder;
  } else if (arguments.size() == 2 && arguments[0] == "--data-root") {
    root = arguments[1];
  } else {
    write_to(stderr, kResetUsage);
    return 2;
  }
  if (!platform::is_absolute_path(root.native())) {
    write_to(stderr, kResetUsage);
    return 2;
  }
  auto held = bootstrap::open_existing_data_root(root);
  if (!held) return report_startup_failure(held.error());
  const auto path = held->main_database_path();
  auto opened = bootstrap::open_main_database_at_start(path, persistence::CreateMissing::InFreshDataRoot);
  if (opened && opened->findings.wal_missing) write_to(stderr, bootstrap::wal_missing_line(path) + "\n");
  persistence::PersistenceResult<bool> removed =
      opened ? settings::remove_admin_credentials(opened->database, "command-line")
             : persistence::PersistenceResult<bool>(false);
  if (!opened || !removed) {
    nlohmann::json failure;
    // A refused or unopenable file is named by its cause, as the start names it.
    failure["error"] = opened ? bootstrap::fmt_persistence_error(removed.error()) : opened.error().source;
    failure["stage"] = "reset-admin-password";
    write_to(stderr, failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    return 1;
  }
  write_to(stdout, std::string("admin_credentials=") + (*removed ? "removed" : "absent") +
                       " admin_access=loopback-without-password\n");
  return 0;
}

int run_command_line(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (!support::is_valid_utf8(argument)) {
      write_to(stderr, "unsupported non-Unicode argument\n");
      return 2;
    }
  }
  if (arguments.empty()) {
    write_to(stderr, "unsupported arguments\n");
    return 2;
  }
  if (arguments.size() == 1) return resident_start();
  const std::string_view mode = arguments[1];
  const std::span<const std::string> rest(arguments.begin() + 2, arguments.end());
  if (arguments.size() == 2 && mode == "--version") {
    write_to(stdout, observability::format_version_banner() + "\n");
    return 0;
  }
  if (mode == "serve") return serve_command(rest);
  if (mode == "init") return init_command(rest);
  if (mode == "reset-admin-password") return reset_admin_password_command(rest);
  if (mode == "inventory-tolvane") return inventory_tolvane_command(rest);
  if (mode == "import-tolvane") return import_tolvane_command(rest);
  write_to(stderr, "unsupported argument: " + std::string(mode) + "\n");
  return 2;
}

}  // namespace brellix::entry

#include "entry/restart.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "observability/stderr_tee.h"
#include "persistence/maintenance.h"
#include "platform/host_reboot.h"
#include "platform/system.h"

namespace brellix::entry {

std::vector<std::string> restart_arguments(const ServeOptions& options) {
  std::vector<std::string> argv{"serve", "--data-root", options.data_root.string()};
  if (options.admin_bind_text) {
    argv.push_back("--admin-bind");
    argv.push_back(*options.admin_bind_text);
  }
  if (options.shutdown_path) {
    argv.push_back("--shutdown-path");
    argv.push_back(*options.shutdown_path);
  }
  return argv;
}

std::expected<int, std::string> run_command(const std::vector<std::string>& argv) {
  auto pid = platform::spawn_child(argv, observability::console_stderr_for_child());
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::string("lost the child process"));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string describe(const RebootError& error) {
  if (error.spawn_error) return "failed to spawn reboot command: " + *error.spawn_error;
  return "reboot command exited with " + std::to_string(error.exit_code);
}

std::expected<void, RebootError> reboot_host(const persistence::MainDatabase* database, const CommandRunner& runner) {
  if (database != nullptr) persistence::checkpoint_main_database(*database, "reboot");
  auto ran = runner(platform::host_reboot_command());
  std::expected<void, RebootError> result;
  if (!ran) {
    result = std::unexpected(RebootError{ran.error(), 0});
  } else if (*ran != 0) {
    result = std::unexpected(RebootError{std::nullopt, *ran});
  }
  if (!result) {
    const std::string line = "BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=" + describe(result.error()) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return result;
}

CommandRunner reboot_runner(const std::function<const char*(const char*)>& lookup) {
  const char* stand_in = lookup("BRELLIX_TEST_REBOOT_COMMAND");
  if (stand_in == nullptr || *stand_in == '\0') return run_command;
  return [program = std::string(stand_in)](const std::vector<std::string>& argv) {
    const std::string line = "BRELLIX_TEST_REBOOT_COMMAND program=" + program + "\n";
    std::fputs(line.c_str(), stderr);
    std::vector<std::string> replaced = argv;
    if (replaced.empty()) replaced.emplace_back();
    replaced.front() = program;
    return run_command(replaced);
  };
}

CommandRunner reboot_runner_from_environment() {
  return reboot_runner([](const char* name) { return std::getenv(name); });
}

}  // namespace brellix::entry

#include "features/server_admin/self_restart.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <system_error>

#include "observability/event_line.h"
#include "platform/restart_request.h"

namespace brellix::features {
namespace {

// 0: unset. Set once at start-up, read at the end of the run.
std::atomic<int> g_restart_exit_code{0};

// The running program, when it can still be started.
std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || ::access(executable.c_str(), X_OK) != 0) return std::nullopt;
  return executable;
}

}  // namespace

bool set_restart_exit_code(int code) {
  if (code < 1 || code > 255) return false;
  int unset = 0;
  return g_restart_exit_code.compare_exchange_strong(unset, code);
}

std::optional<int> restart_exit_code() {
  int code = g_restart_exit_code.load();
  if (code == 0) return std::nullopt;
  return code;
}

std::string_view describe(SelfRestartError error) {
  switch (error) {
    case SelfRestartError::ExecutableNotFound:
      return "current executable path is unavailable";
    case SelfRestartError::AlreadyStopping:
      return "server is already stopping";
  }
  return "restart failed";
}

std::expected<void, SelfRestartError> schedule_self_restart(platform::RestartRequest& request) {
  if (!restart_exit_code() && !running_executable()) return std::unexpected(SelfRestartError::ExecutableNotFound);
  if (!request.request()) return std::unexpected(SelfRestartError::AlreadyStopping);
  return {};
}

std::expected<int, std::string> prepare_self_restart(const std::vector<std::string>& arguments,
                                                     const CopyStarter& start) {
  if (auto code = restart_exit_code()) {
    observability::write_event_line("BRELLIX_SELF_RESTART_DELEGATED exit_code={}", *code);
    return *code;
  }
  auto executable = running_executable();
  if (!executable) return std::unexpected(std::string(describe(SelfRestartError::ExecutableNotFound)));
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.push_back(executable->string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = start(argv);
  if (!started) return std::unexpected("failed to spawn new process: " + started.error());
  // The new copy runs on by itself; it is not waited for.
  return 0;
}

}  // namespace brellix::features

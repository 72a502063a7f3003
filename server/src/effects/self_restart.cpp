#include "effects/self_restart.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include "observability/event_line.h"

extern char** environ;

namespace brellix::effects {
namespace {

// 0: unset. Set once at start-up, read at the end of the run.
std::atomic<int> g_restart_exit_code{0};

std::error_code last_error() { return {errno, std::generic_category()}; }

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

std::expected<RestartLaunch, std::error_code> current_restart_launch(std::optional<int> stderr_fd) {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  if (!cmdline) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    words.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());  // the program name
  return RestartLaunch{std::move(executable), std::move(words), stderr_fd};
}

std::expected<int, std::error_code> prepare_self_restart(const RestartLaunch& launch) {
  if (auto code = restart_exit_code()) {
    observability::write_event_line("BRELLIX_SELF_RESTART_DELEGATED exit_code={}", *code);
    return *code;
  }
  std::vector<std::string> storage;
  storage.reserve(launch.arguments.size() + 1);
  storage.push_back(launch.executable.string());
  storage.insert(storage.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& word : storage) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(last_error());
  if (launch.stderr_fd && *launch.stderr_fd != STDERR_FILENO) {
    posix_spawn_file_actions_adddup2(&actions, *launch.stderr_fd, STDERR_FILENO);
  }
  pid_t child = 0;
  const int result = posix_spawn(&child, storage.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return std::unexpected(std::error_code(result, std::generic_category()));
  // The new copy runs on by itself; it is not waited for.
  return 0;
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

std::expected<void, SelfRestartError> schedule_self_restart(RestartRequester& requester) {
  if (!restart_exit_code()) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || access(executable.c_str(), X_OK) != 0) return std::unexpected(SelfRestartError::ExecutableNotFound);
  }
  if (!requester.request_restart()) return std::unexpected(SelfRestartError::AlreadyStopping);
  return {};
}

}  // namespace brellix::effects

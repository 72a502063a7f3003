// Self restart: the administration's restart action and the privileged
// restart command ask the server to restart; the server then stops through
// its normal stop sequence (so every queued audit, operation-log and
// channel-log line is written and the database is checkpointed) and, as
// the very last step, either starts a new copy of itself with the same
// arguments or, when started with --restart-exit-code, exits with that
// code so that an outside launcher starts it again.
//
// The request goes to a `RestartRequester` that the process entry installs
// (it marks the stop as a restart and raises the shutdown signal). The
// restart exit code is set once at start-up. Safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brellix::effects {

// Stores the code of --restart-exit-code (1 to 255); later calls and codes
// out of range change nothing. True when stored.
bool set_restart_exit_code(int code);
std::optional<int> restart_exit_code();

// What a new copy is started with.
struct RestartLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
  // The standard error the new copy gets (the console handle the tee
  // replaced); none: it inherits ours.
  std::optional<int> stderr_fd;
};

// The running program (/proc/self/exe) with its own arguments.
std::expected<RestartLaunch, std::error_code> current_restart_launch(std::optional<int> stderr_fd);

// The last step of a restarting stop. With a restart exit code: writes
// "BRELLIX_SELF_RESTART_DELEGATED exit_code=<code>" and answers the code,
// starting nothing. Otherwise starts the new copy and answers 0; the error
// when it cannot be started.
std::expected<int, std::error_code> prepare_self_restart(const RestartLaunch& launch);

// The process entry's side of a restart request.
class RestartRequester {
 public:
  virtual ~RestartRequester() = default;
  // Marks the coming stop as a restart and starts the stop sequence; false
  // when a stop is already under way.
  virtual bool request_restart() = 0;
};

enum class SelfRestartError : std::uint8_t { ExecutableNotFound = 0, AlreadyStopping = 1 };
// "current executable path is unavailable", "server is already stopping".
std::string_view describe(SelfRestartError error);

// Checks that a restart can be carried out (a delegated restart always
// can; otherwise the running executable must be found), then asks for it.
// Success means scheduled: the stop sequence runs next. On an error the
// server stays up.
std::expected<void, SelfRestartError> schedule_self_restart(RestartRequester& requester);

}  // namespace brellix::effects

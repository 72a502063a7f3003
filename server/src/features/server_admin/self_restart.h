// Self restart: the administration's restart action and the privileged
// restart command ask the server to restart; the server then stops through
// its normal stop sequence (so every queued audit, operation-log and
// channel-log line is written, the database is checkpointed and the
// data-root lock is released) and, as the very last step of the run,
// either starts a new copy of itself with the same arguments or, when
// started with --restart-exit-code, exits with that code so that an outside
// launcher starts it again.
//
// `schedule_self_restart` is the request side (any thread);
// `prepare_self_restart` is the last step, run by the process entry once
// the stop sequence has ended. The restart exit code is set once at
// start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::platform {
class RestartRequest;
}

namespace brellix::features {

// Stores the code of --restart-exit-code (1 to 255); later calls and codes
// out of range change nothing. True when stored.
bool set_restart_exit_code(int code);
std::optional<int> restart_exit_code();

enum class SelfRestartError : std::uint8_t { ExecutableNotFound = 0, AlreadyStopping = 1 };
// "current executable path is unavailable", "server is already stopping".
std::string_view describe(SelfRestartError error);

// Checks that a restart can be carried out (a delegated restart always
// can; otherwise the running executable must be found), then marks the
// coming stop as a restart and raises the stop request. Success means
// scheduled: the stop sequence runs next. On an error the server stays up.
std::expected<void, SelfRestartError> schedule_self_restart(platform::RestartRequest& request);

// Starts a program (argv[0] is its path) without waiting for it: the
// child's id, or the error's text.
using CopyStarter = std::function<std::expected<int, std::string>(const std::vector<std::string>&)>;

// The last step of a restarting stop. With a restart exit code: writes
// "BRELLIX_SELF_RESTART_DELEGATED exit_code=<code>" and answers the code,
// starting nothing. Otherwise starts the running executable with
// `arguments` (the program name left out) through `start` and answers 0;
// the error's text when the executable cannot be found or the copy cannot
// be started.
std::expected<int, std::string> prepare_self_restart(const std::vector<std::string>& arguments,
                                                     const CopyStarter& start);

}  // namespace brellix::features

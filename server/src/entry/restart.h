// What follows a decision to restart the process or reboot the host: the
// start of the new copy once the old one has stopped, and the reboot
// command. Blocking; run on the blocking pool. (The restart's audit row is
// the restart command's own.)
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/serve.h"
#include "persistence/main_database.h"

namespace brellix::entry {

// The arguments of the new copy (the program name left out): serve with
// the options of this one.
std::vector<std::string> restart_arguments(const ServeOptions& options);

// Runs a command and answers its exit code, or the error's text when it
// cannot start.
using CommandRunner = std::function<std::expected<int, std::string>(const std::vector<std::string>&)>;
std::expected<int, std::string> run_command(const std::vector<std::string>& argv);

struct RebootError {
  std::optional<std::string> spawn_error;
  int exit_code = 0;
};
// "failed to spawn reboot command: {}", "reboot command exited with {}".
std::string describe(const RebootError& error);

// Checkpoints the database (stage "reboot") and runs the host's reboot
// command (platform::host_reboot_command) through `runner`; a failure writes
// "BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=..." and is answered.
std::expected<void, RebootError> reboot_host(const persistence::MainDatabase* database,
                                             const CommandRunner& runner = run_command);

// The runner `reboot_host` is given in a running server: `run_command`, or,
// where a test over the built program sets BRELLIX_TEST_REBOOT_COMMAND, the
// program that variable names in place of the host's reboot command, with
// the same arguments, so that no test ever reboots the machine it runs on.
// A test knob, not a setting: `lookup` answers a variable of the process
// environment (null: not set) and nothing else reaches it; a run that uses
// it writes "BRELLIX_TEST_REBOOT_COMMAND program=<path>" when the reboot
// runs. An empty value counts as not set.
CommandRunner reboot_runner(const std::function<const char*(const char*)>& lookup);
CommandRunner reboot_runner_from_environment();

}  // namespace brellix::entry

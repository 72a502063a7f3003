// The program's command line: the dispatcher over the run modes and the two
// one-shot maintenance commands, `init` (prepare a data root) and
// `reset-admin-password` (local access without a password again). Each
// answers the process's exit code: 0 success, 1 failure after the
// arguments were accepted, 2 usage error. Called from the main thread.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace brellix::entry {

// `arguments` holds the program's own name first.
int run_command_line(const std::vector<std::string>& arguments);

int init_command(std::span<const std::string> arguments);
int reset_admin_password_command(std::span<const std::string> arguments);

}  // namespace brellix::entry

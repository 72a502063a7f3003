// brellix-server: process entry. Reads the command line and runs the mode
// its first argument names (serve, init, reset-admin-password, --version,
// or the start without arguments).
#include <cstdio>
#include <string>
#include <vector>

#include "entry/commands.h"
#include "platform/descriptor_table.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
  (void)brellix::platform::return_large_blocks_to_system();
  (void)brellix::platform::reserve_descriptor_slots();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  const int code = brellix::entry::run_command_line(arguments);
  std::fflush(stdout);
  return code;
}

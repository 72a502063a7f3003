#include "entry/resident.h"

#include <cstdio>
#include <string>
#include <vector>

#include "entry/serve.h"
#include "platform/data_root_lock.h"
#include "platform/system.h"

namespace brellix::entry {

int resident_start() {
  auto folder = platform::executable_directory();
  if (folder) {
    // Wait for a copy that is just stopping; a copy that keeps the data root
    // is the running server.
    auto lock = platform::wait_for_data_root_lock(*folder);
    if (!lock && lock.error().kind == platform::DataRootLockErrorKind::AlreadyLocked) {
      std::fputs("BRELLIX_RESIDENT_ALREADY_RUNNING\n", stderr);
      std::fflush(stderr);
      return 0;
    }
  }
  return serve_command(std::vector<std::string>{});
}

}  // namespace brellix::entry

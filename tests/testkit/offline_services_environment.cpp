// The programs these tests start, and the servers they run in-process, never
// contact the dynamic-DNS service or the update endpoint: both are offline
// unless a test points them at the fake service inside a network namespace
// of its own.
#include <cstdlib>

namespace {

const bool kOffline = [] {
  return ::setenv("BRELLIX_PELLAR_OFFLINE", "1", 1) == 0 && ::setenv("BRELLIX_UPDATE_CHECK_OFFLINE", "1", 1) == 0;
}();

}  // namespace

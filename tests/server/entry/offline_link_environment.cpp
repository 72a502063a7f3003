// The programs these tests start, and the servers they run in-process, never
// contact the dynamic-DNS service: the link is offline unless a test points
// it at the fake service inside a network namespace of its own.
#include <cstdlib>

namespace {

const bool kOffline = [] { return ::setenv("BRELLIX_PELLAR_OFFLINE", "1", 1) == 0; }();

}  // namespace

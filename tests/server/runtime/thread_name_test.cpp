#include "runtime/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace brellix::runtime {
namespace {

TEST(ThreadName, PrefixesRoleAndCutsKernelNameAtFifteenBytes) {
  EXPECT_EQ(thread_name_for("audit-writer"), "brellix-audit-writer");

  std::string seen;
  std::thread worker([&] {
    set_current_thread_name("audit-writer");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  });
  worker.join();
  EXPECT_EQ(seen, "brellix-audit-w");
}

}  // namespace
}  // namespace brellix::runtime

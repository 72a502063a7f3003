// Kill, set level and muzzle of one target at once from several threads,
// with runtime clones taken meanwhile: every operation ends with an outcome
// and the target's account ends at one of the levels asked for. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <thread>

#include "features/moderation/kill.h"
#include "features/moderation/muzzle.h"
#include "features/moderation/set_user_level.h"
#include "testkit/operation_fixture.h"

namespace brellix::features {
namespace {

using testing::OperationTest;

class Concurrency : public OperationTest {};

TEST_F(Concurrency, KillSetLevelAndMuzzleOfOneTarget) {
  install_relay();
  add_account("target", 1, 1);
  auto target = log_in("target", 1, 0, protocol::Encoding::Cp932, 1 << 20, 1);
  auto admin = log_in("admin", 4, 0, protocol::Encoding::Cp932, 1 << 20);
  std::vector<std::thread> threads;
  std::atomic<int> outcomes{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto clone = clone_command_runtime(runtime());
        if (t == 0) {
          auto command = command_from(&admin, "admin", 4, 606, i % 2 ? "target 2" : "target 1");
          (void)scheduler_.block_on(set_user_level(std::move(command), false));
        } else if (t == 1) {
          auto command = command_from(&admin, "admin", 4, 8108, "target");
          (void)scheduler_.block_on(muzzle_user(std::move(command)));
        } else {
          auto command = command_from(&admin, "admin", 4, 610, "target");
          (void)scheduler_.block_on(kill_user(std::move(command)));
        }
        ++outcomes;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outcomes.load(), 30);
  auto stored = account("target");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->level == 1 || stored->level == 2);
  (void)target;
}

}  // namespace
}  // namespace brellix::features

#include "features/login/login_ban_purge.h"

#include <gtest/gtest.h>

#include "registry/login_auth.h"
#include "runtime/scheduler.h"

namespace brellix::features {
namespace {

std::shared_ptr<registry::LoginAuth> new_auth(runtime::BlockingPool& pool) {
  return registry::LoginAuth::create({.store = nullptr, .pool = &pool, .processors = 2, .store_gate_permits = 0}).value();
}

// Once a minute per authenticator, again at once when the clock went back,
// and a new authenticator starts afresh.
TEST(LoginBanPurge, RunsAtMostOnceAMinutePerAuthenticator) {
  runtime::BlockingPool pool;
  auto auth = new_auth(pool);
  struct Step {
    std::uint64_t now;
    bool claimed;
  };
  constexpr Step kSteps[] = {{1000, true}, {1000, false}, {1059, false}, {1060, true},
                             {1119, false}, {900, true},  {901, false},  {960, true}};
  for (const auto& step : kSteps) EXPECT_EQ(claim_login_ban_purge(auth, step.now), step.claimed) << step.now;

  auto other = new_auth(pool);
  EXPECT_TRUE(claim_login_ban_purge(other, 961));
  EXPECT_FALSE(claim_login_ban_purge(auth, 961));
  other = new_auth(pool);  // the old one is gone; the new one has never purged
  EXPECT_TRUE(claim_login_ban_purge(other, 962));
}

}  // namespace
}  // namespace brellix::features

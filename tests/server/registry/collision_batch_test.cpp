#include "registry/collision_batch.h"

#include <gtest/gtest.h>

#include "registry/registry_impl.h"
#include "registry_fixture.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(CollisionBatch, RemovesEveryTerminalOfTheCollidingNamesInOneStep) {
  auto registry = SessionRegistry::create(RegistryOptions{DatabaseContext{"/data/main.sqlite", 0, nullptr}, nullptr});
  auto a = log_in(*registry, login_of("Ann", kLevelUser, 1));
  auto b = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto reserved = registry->reserve_additional_terminal("ann", SessionId::random());
  auto bob = log_in(*registry, login_of("bob"));
  auto stays = log_in(*registry, login_of("cy"));
  { auto gone = std::move(bob->close_requests); }  // nobody listens for bob's close signal

  EXPECT_EQ(prepare_collision_batch(*registry, {"ann"}, std::nullopt).error(),
            SessionRegistryError::TransferPersistenceFailed);
  auto batch = prepare_collision_batch(*registry, {"ANN", "ann", "Bob"}, std::filesystem::path("/data/main.sqlite"));
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->account_totals().size(), 1u);  // one per registered user
  auto online = collect_batch_online_names(*batch, {"ann", "bob", "nobody"});
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0].nick, "Ann");
  release_collision_batch(std::move(*batch));

  EXPECT_FALSE(a->open->load());
  EXPECT_FALSE(b->open->load());
  EXPECT_TRUE(a->close_requests.borrow());
  EXPECT_TRUE(registry->snapshot_user_terminals("ann")->empty());
  EXPECT_TRUE(registry->snapshot_user_terminals("bob")->empty());
  EXPECT_EQ(registry->count_terminals().value(), 1u);
  auto summaries = registry->list_session_summaries().value();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].nick, "cy");
  {
    auto& state = **registry->impl().state.lock();
    EXPECT_EQ(state.published_version, state.current_version);
    EXPECT_FALSE(state.session_index.contains(reserved->session_id));
  }
  EXPECT_TRUE(registry->reserve_session_name("ann", SessionId::random()).has_value());
}

TEST(CollisionBatch, RefusalsReleaseTheLocksAndChangeNothing) {
  auto registry = SessionRegistry::create();
  auto a = log_in(*registry, login_of("dee"));
  EXPECT_EQ(prepare_collision_batch(*registry, {"dee", "nobody"}, std::nullopt).error(),
            SessionRegistryError::UsernameUnavailable);
  find_terminal_by_key(**registry->impl().state.lock(), a->key)->closing = true;
  EXPECT_EQ(prepare_collision_batch(*registry, {"dee"}, std::nullopt).error(),
            SessionRegistryError::CleanupInProgress);
  EXPECT_EQ(registry->count_terminals().value(), 1u);  // the locks are free again
  EXPECT_TRUE(a->open->load());
}

}  // namespace
}  // namespace brellix::registry

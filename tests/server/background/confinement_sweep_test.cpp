// The confinement sweep: a session whose level a rule names and that is not
// in the rule's channel is joined again; another level, a login still
// settling or not yet placed in the channels and a channel that does not
// exist are left alone; a join that is refused waits 30 s before the sweep
// tries that session again; sweeps run safely alongside logins and session
// ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "background_fixture.h"
#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_leave.h"
#include "channels/channel_operations.h"
#include "features/channels/channel_entry.h"
#include "features/channels/force_enter.h"

namespace brellix::background {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundTest;
using testing::RuntimeTerminal;

class ConfinementSweepTest : public BackgroundTest {
 protected:
  void SetUp() override {
    auto lists = channels::start_channel_context(*database_, false, 8192, settings::ProtocolLocale::En);
    ASSERT_TRUE(lists);
    lists_ = *lists;
  }

  // A registered channel the test's sessions can be put into.
  void define(std::string name, registry::UserLevel min_level = registry::kLevelUser, bool create = true) {
    channels::ChannelDefinitionRequest definition;
    definition.name = std::move(name);
    definition.min_level = min_level;
    ASSERT_TRUE(channels::save_channel_definition(lists_, definition, create));
  }
  RuntimeTerminal member(std::string nick, registry::UserLevel level) {
    auto terminal = log_in(std::move(nick), level);
    EXPECT_TRUE(channels::register_channel_session(lists_.channel, terminal.key));
    return terminal;
  }
  // Joins as the join command would.
  void enter(const RuntimeTerminal& terminal, std::string channel) {
    auto snapshot = registry_->snapshot_session(terminal.key);
    ASSERT_TRUE(snapshot && *snapshot);
    const auto joiner = features::channel_member_of(**snapshot);
    auto state = run(channels::load_channel_state_blocking(scheduler_.blocking_pool(), lists_));
    ASSERT_TRUE(state);
    auto joined = channels::join_or_create_channel_checked(lists_.channel, *lists_.policy.live, state->snapshot,
                                                           state->policy, channel, joiner, false, "alias", false);
    ASSERT_TRUE(joined) << channels::describe(joined.error());
  }
  bool in_channel(const RuntimeTerminal& terminal, std::string_view channel) {
    auto found = channels::is_session_in_channel(lists_.channel, channel, terminal.key);
    return found && *found;
  }
  void confine(std::vector<settings::ForceEnterRule> rules) {
    auto cell = settings_->forced_entry.write();
    ASSERT_TRUE(cell);
    (*cell)->enabled = true;
    (*cell)->confinement_enabled = true;
    (*cell)->rules = std::move(rules);
  }
  void sweep() {
    auto context = this->context();
    context.channel_entry = features::ChannelEntryServices{lists_, &scheduler_.blocking_pool(), state_};
    run(run_force_enter_sweep_pass(std::move(context), pending_));
  }
  bool pending(const RuntimeTerminal& terminal) {
    std::lock_guard lock(pending_->mutex);
    return pending_->until.contains(terminal.key);
  }

  channels::ChannelListContext lists_;
  features::ForceEnterState state_;
  std::shared_ptr<ConfinementPending> pending_ = std::make_shared<ConfinementPending>();
};

TEST_F(ConfinementSweepTest, SessionsOfARulesLevelsAreJoinedAgain) {
  define("#lobby");
  auto alice = member("alice", registry::kLevelUser);
  auto bob = member("bob", registry::kLevelUser);
  auto mod = member("mod", registry::kLevelModerator);
  auto settling = member("settling", registry::kLevelUser);
  (void)features::start_force_enter_deadline(delivered(builder()), state_, settling.key, clock_.now());
  // Committed by its login, which has not yet placed it in the channels.
  auto placing = log_in("placing", registry::kLevelUser);
  enter(bob, "#lobby");
  confine({{"#lobby", {settings::ForceEnterLevel::User}}, {"#nowhere", {settings::ForceEnterLevel::User}}});

  sweep();
  EXPECT_TRUE(in_channel(alice, "#lobby"));
  EXPECT_TRUE(in_channel(bob, "#lobby"));
  EXPECT_FALSE(in_channel(mod, "#lobby"));
  EXPECT_FALSE(in_channel(settling, "#lobby"));
  EXPECT_FALSE(in_channel(placing, "#lobby"));
  EXPECT_FALSE(pending(alice));
  EXPECT_FALSE(pending(placing));

  // Once the logins have settled and placed their sessions the sweep takes
  // them in too; one who leaves is brought back.
  (void)features::take_force_enter_deferred(state_, settling.key);
  ASSERT_TRUE(channels::register_channel_session(lists_.channel, placing.key));
  auto parted = channels::part_channel(lists_.channel, alice.key, "#lobby", protocol::Encoding::Cp932, false);
  ASSERT_TRUE(parted && parted->parted);
  ASSERT_FALSE(in_channel(alice, "#lobby"));
  sweep();
  EXPECT_TRUE(in_channel(settling, "#lobby"));
  EXPECT_TRUE(in_channel(placing, "#lobby"));
  EXPECT_TRUE(in_channel(alice, "#lobby"));
}

TEST_F(ConfinementSweepTest, ARefusedJoinWaitsThirtySeconds) {
  define("#staff", registry::kLevelModerator);
  auto alice = member("alice", registry::kLevelUser);
  confine({{"#staff", {settings::ForceEnterLevel::User}}});

  sweep();
  EXPECT_FALSE(in_channel(alice, "#staff"));
  EXPECT_TRUE(pending(alice));
  EXPECT_FALSE(drain_runtime(alice).empty());  // the refusal

  // Within the 30 s nothing is tried; then the join is tried again.
  clock_.advance(29s);
  sweep();
  EXPECT_TRUE(drain_runtime(alice).empty());
  clock_.advance(1s);
  define("#staff", registry::kLevelUser, false);
  sweep();
  EXPECT_TRUE(in_channel(alice, "#staff"));

  // A session that ended leaves the table at the next pass.
  define("#staff", registry::kLevelModerator, false);
  auto bob = member("bob", registry::kLevelUser);
  sweep();
  ASSERT_TRUE(pending(bob));
  ASSERT_TRUE(registry_->withdraw_terminal(bob.key));
  sweep();
  EXPECT_FALSE(pending(bob));
}

// Sweeps run while other threads log sessions in and end some of them (the
// thread-sanitizer build checks the locking); afterwards every session
// still online is in the channel.
TEST_F(ConfinementSweepTest, SweepsRunAlongsideLoginsAndSessionEnds) {
  define("#lobby");
  confine({{"#lobby", {settings::ForceEnterLevel::User}}});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<std::vector<RuntimeTerminal>> online(kThreads);
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto terminal = member("user" + std::to_string(t) + "_" + std::to_string(i), registry::kLevelUser);
        if (i % 3 == 0) {
          EXPECT_TRUE(registry_->withdraw_terminal(terminal.key));
        } else {
          online[t].push_back(std::move(terminal));
        }
      }
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) sweep();
  for (auto& thread : threads) thread.join();
  sweep();
  for (const auto& terminals : online) {
    for (const auto& terminal : terminals) EXPECT_TRUE(in_channel(terminal, "#lobby"));
  }
}

}  // namespace
}  // namespace brellix::background

#include "features/command/registry_live_user_changes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "channels/channel_join.h"
#include "channels/channel_policy.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "registry/terminal_changes.h"
#include "server/channels/channel_fixture.h"
#include "server/registry/registry_fixture.h"

namespace brellix::features {
namespace {

using registry::testing::log_in;
using registry::testing::login_of;

class LiveUserChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("brellix-live-changes-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    database_ = std::make_shared<const persistence::MainDatabase>(*database);
    changes_ = make_live_user_changes({registry_, remote_users_, channels_, database_, nullptr});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  registry::AccountId store_account(const std::string& name, std::int64_t level) {
    persistence::AccountRegistration request;
    request.username = name;
    request.level = level;
    request.password = "secret1";
    request.created_by = "test";
    request.last_set_by = "test";
    request.new_id = *persistence::new_account_id();
    EXPECT_TRUE(persistence::register_account(*database_, request));
    return request.new_id;
  }

  registry::SessionSnapshot snapshot(const registry::SessionKey& key) {
    auto taken = registry_->snapshot_session(key);
    EXPECT_TRUE(taken && *taken);
    return **taken;
  }

  std::filesystem::path root_;
  std::shared_ptr<const persistence::MainDatabase> database_;
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_users_ =
      registry::RemoteUserTable::create(registry_->admission_lock());
  channels::ChannelContext channels_ = channels::new_channel_context(8192, settings::ProtocolLocale::En);
  std::shared_ptr<LiveUserChanges> changes_;
};

// A user who had no account before the operation gets the stored one's id
// with the level, on every terminal; a vanished terminal answers nothing.
TEST_F(LiveUserChangesTest, LevelReachesEveryTerminalWithTheStoredAccount) {
  auto alone = log_in(*registry_, login_of("Alice"));
  ASSERT_TRUE(alone);
  const auto id = store_account("Alice", registry::kLevelModerator);
  auto previous = changes_->set_terminal_level(alone->key, registry::kLevelModerator);
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, registry::kLevelUser);
  EXPECT_EQ(snapshot(alone->key).login.identity.level, registry::kLevelModerator);
  ASSERT_TRUE(snapshot(alone->key).login.identity.account_id);
  EXPECT_EQ(*snapshot(alone->key).login.identity.account_id, id);

  // A registered user's terminals all take the level; Elite is above every
  // client actor, the caller has checked the rights.
  auto first = log_in(*registry_, login_of("Gina", registry::kLevelUser, 9));
  auto second = log_in(*registry_, login_of("Gina", registry::kLevelUser, 9));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(changes_->set_terminal_level(first->key, registry::kLevelElite));
  for (const auto& key : {first->key, second->key}) {
    EXPECT_EQ(snapshot(key).login.identity.level, registry::kLevelElite);
  }

  auto gone = log_in(*registry_, login_of("Bob"));
  ASSERT_TRUE(gone);
  ASSERT_TRUE(registry_->withdraw_terminal(gone->key));
  EXPECT_FALSE(changes_->set_terminal_level(gone->key, registry::kLevelModerator));
  // No account stored and none on the terminal: nothing to write.
  auto stranger = log_in(*registry_, login_of("Carol"));
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(changes_->set_terminal_level(stranger->key, registry::kLevelModerator));
}

TEST_F(LiveUserChangesTest, RegistrationUnregistrationAndMuzzle) {
  auto user = log_in(*registry_, login_of("Dave"));
  ASSERT_TRUE(user);
  const auto id = store_account("Dave", registry::kLevelUser);
  EXPECT_TRUE(changes_->apply_registration_to_terminals(user->key, registry::kLevelUser));
  ASSERT_TRUE(snapshot(user->key).login.identity.account_id);
  EXPECT_EQ(*snapshot(user->key).login.identity.account_id, id);

  // Only an actor above the user may clear the registration.
  EXPECT_FALSE(changes_->mark_terminals_unregistered(user->key, registry::kLevelUser));
  EXPECT_TRUE(changes_->mark_terminals_unregistered(user->key, registry::kLevelAdmin));
  EXPECT_FALSE(snapshot(user->key).login.identity.account_id);

  // Compare-and-set: a stale expectation changes nothing.
  EXPECT_FALSE(changes_->set_terminal_muzzle_flag(user->key, true, false));
  EXPECT_TRUE(changes_->set_terminal_muzzle_flag(user->key, false, true));
  EXPECT_TRUE(snapshot(user->key).login.identity.muzzled);
  EXPECT_FALSE(changes_->set_terminal_muzzle_flag(user->key, false, true));
  EXPECT_FALSE(changes_->terminal_mute_outlasts(user->key, 0));
  EXPECT_FALSE(changes_->clear_user_mutes(user->key, 0));
}

TEST_F(LiveUserChangesTest, RemoteUsersChangeOnlyWhileKnown) {
  EXPECT_FALSE(changes_->set_remote_user_level("Far", registry::kLevelModerator));
  registry::RemoteUserRecord record;
  record.nick = "Far";
  record.level = registry::kLevelUser;
  record.link_generation = 7;
  record.route_id = 1;
  ASSERT_TRUE(remote_users_->register_remote_user(record));
  EXPECT_TRUE(changes_->set_remote_user_level("Far", registry::kLevelModerator));
  auto stored = remote_users_->lookup_remote_user("far");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->level, registry::kLevelModerator);
  EXPECT_TRUE(changes_->set_remote_user_muzzle_flag("Far", record.owning_link(), false, true));
  // Another link session's record is not this owner's to change.
  EXPECT_FALSE(changes_->set_remote_user_muzzle_flag("Far", registry::OwningLink{8, 1}, true, false));
}

TEST_F(LiveUserChangesTest, ChannelsFollowTheTerminal) {
  auto user = log_in(*registry_, login_of("Erin"));
  ASSERT_TRUE(user);
  EXPECT_EQ(changes_->list_session_channels(user->key), std::vector<std::string>{});

  channels::testing::TestMember member(1, "Erin", registry::kLevelUser);
  member.member.session_key = user->key;
  ASSERT_TRUE(channels::register_channel_session(channels_, user->key));
  channels::ChannelRuntimePolicy policy{1, true, 10, 100, 8192, true, 1000};
  auto joined = channels::join_channel(channels_, channels::RegisteredChannelSnapshot{}, policy,
                                       channels::JoinRequest{"#room", &member.member, false, "srv", true, false});
  ASSERT_TRUE(joined);
  EXPECT_EQ(changes_->list_session_channels(user->key), std::vector<std::string>{"#room"});

  EXPECT_TRUE(changes_->project_member_level(user->key, registry::kLevelModerator));
  {
    auto locked = channels_.registry->lock();
    ASSERT_TRUE(locked);
    const auto& room = (*locked)->channels.begin()->second;
    ASSERT_EQ(room.members.size(), 1u);
    EXPECT_EQ(room.members[0].level, registry::kLevelModerator);
  }

  auto cloaked = changes_->apply_cloak_to_memberships(user->key, true);
  ASSERT_TRUE(cloaked);
  EXPECT_TRUE(changes_->refresh_channels_after_level_change(user->key, {"#room"}, registry::kLevelModerator,
                                                            registry::kLevelUser));
}

}  // namespace
}  // namespace brellix::features

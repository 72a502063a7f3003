#include "features/administration/management_backend.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "features/command/category_notices.h"
#include "observability/operation_log.h"
#include "observability/recorders.h"
#include "persistence/accounts/account_names.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/friends.h"
#include "persistence/sqlite.h"
#include "testkit/channels_fixture.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;

std::array<std::uint8_t, 16> id_of(std::uint8_t byte) {
  std::array<std::uint8_t, 16> id{};
  id[0] = 0x42;
  id[15] = byte;
  return id;
}

class ManagementBackendTest : public testing::ChannelsTest {
 protected:
  ManagementBackend backend() {
    ManagementBackendParts parts{runtime(), lists_, scheduler_.executor(), console_active_};
    return ManagementBackend(std::move(parts));
  }

  std::int64_t stored_state_bits(std::string_view name) {
    auto account = persistence::find_registered_user_by_key(*database_, persistence::derive_username_key(name));
    EXPECT_TRUE(account && *account);
    return account && *account ? (*account)->state_bits : -1;
  }

  void add_ban(std::uint8_t id_byte, std::string name) {
    persistence::NewBan ban;
    ban.id = persistence::Blob(16, 0);
    ban.id[0] = 0x7;
    ban.id[15] = id_byte;
    ban.username = std::move(name);
    ban.banned_at_utc = "2026-01-01T00:00:00Z";
    ban.banned_at = 1767225600;
    ban.reason = "spam";
    ban.admin = "boss";
    ASSERT_TRUE(persistence::add_ban(*database_, ban));
  }

  // Breaks every later query of the store by taking away a table it reads.
  void break_users_table() {
    auto connection = persistence::open_main_database(*database_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("PRAGMA foreign_keys=OFF; DROP TABLE user_link_sync"));
  }

  std::shared_ptr<std::atomic<bool>> console_active_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(ManagementBackendTest, RegisteredUserPagesFollowThePagingAndRevisionRules) {
  for (std::uint8_t i = 0; i < 20; ++i) add_account("user" + std::to_string(10 + i), 1, i + 1);
  ManagementPageRequest request;
  request.page_size = 20;

  auto exact = backend().list_registered_users(request);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->rows.size(), 20u);
  EXPECT_FALSE(exact->next_cursor);

  add_account("user30", 1, 21);
  auto more = backend().list_registered_users(request);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->rows.size(), 20u);
  ASSERT_TRUE(more->next_cursor);
  EXPECT_EQ(*more->next_cursor, more->rows.back().cursor);
  EXPECT_NE(more->revision, exact->revision);

  // The next page holds the one row left.
  request.cursor = more->next_cursor;
  request.expected_revision = more->revision;
  auto rest = backend().list_registered_users(request);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->rows.size(), 1u);
  EXPECT_EQ(rest->rows[0].username, "user30");
  EXPECT_FALSE(rest->next_cursor);

  // A stale revision is a conflict even though the rows are unchanged.
  request.expected_revision = exact->revision;
  EXPECT_EQ(backend().list_registered_users(request), std::unexpected(ManagementCode::RevisionConflict));

  break_users_table();
  request.expected_revision.reset();
  EXPECT_EQ(backend().list_registered_users(request), std::unexpected(ManagementCode::StoreFailed));
}

TEST_F(ManagementBackendTest, BanPagesAreFilteredPagedAndRevisionChecked) {
  add_ban(1, "alpha");
  add_ban(2, "beta");
  add_ban(3, "alpine");
  ManagementPageRequest request;
  request.page_size = 1;
  request.filter = "al*";
  auto first = backend().list_bans(request, 1767225601);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 1u);
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(*first->next_cursor, first->rows[0].row.id_hex);

  request.cursor = first->next_cursor;
  auto second = backend().list_bans(request, 1767225601);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_NE(second->rows[0].row.username, first->rows[0].row.username);
  EXPECT_FALSE(second->next_cursor);

  request.expected_revision = "bans:0";
  EXPECT_EQ(backend().list_bans(request, 1767225601), std::unexpected(ManagementCode::RevisionConflict));
}

TEST_F(ManagementBackendTest, ChannelPagesCarryTheRegistryGenerationAsRevision) {
  for (const char* name : {"#one", "#two", "#three"}) {
    channels::ChannelDefinitionRequest definition;
    definition.name = name;
    ASSERT_TRUE(backend().save_channel(definition, true));
  }
  ManagementPageRequest request;
  request.page_size = 2;
  auto first = backend().list_channels(request);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 2u);
  ASSERT_TRUE(first->next_cursor);
  EXPECT_EQ(*first->next_cursor, first->rows.back().name);
  EXPECT_FALSE(first->revision.empty());
  EXPECT_EQ(first->revision.find_first_not_of("0123456789"), std::string::npos);

  request.cursor = first->next_cursor;
  request.expected_revision = first->revision;
  auto second = backend().list_channels(request);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_FALSE(second->next_cursor);

  // Exactly a page: no cursor.
  request.cursor.reset();
  request.expected_revision.reset();
  request.page_size = 3;
  auto whole = backend().list_channels(request);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->rows.size(), 3u);
  EXPECT_FALSE(whole->next_cursor);

  ASSERT_TRUE(backend().delete_channel("#two"));
  request.expected_revision = first->revision;
  EXPECT_EQ(backend().list_channels(request), std::unexpected(ManagementCode::RevisionConflict));

  request.cursor = "bad\nname";
  request.expected_revision.reset();
  EXPECT_EQ(backend().list_channels(request), std::unexpected(ManagementCode::StoreFailed));
}

TEST_F(ManagementBackendTest, RegisteredUserLookups) {
  add_account("Alice", 2, 1);
  auto id = id_of(1);
  EXPECT_EQ(backend().registered_user_name(id), "Alice");

  auto missing = id_of(9);
  EXPECT_EQ(backend().registered_user_name(missing), std::unexpected(ManagementCode::NotFound));
}

TEST_F(ManagementBackendTest, OnlineUserSummaryDescribesTheLiveSession) {
  auto alice = log_in("Alice", registry::kLevelModerator, 0, protocol::Encoding::Cp932, 1);
  auto summary = backend().online_user_summary("alice");
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->nick, "Alice");
  EXPECT_EQ(summary->level, registry::kLevelModerator);
  EXPECT_EQ(summary->address, "192.0.2.1");
  EXPECT_TRUE(summary->registered);
  EXPECT_FALSE(summary->cloaked);
  EXPECT_EQ(backend().online_user_summary("nobody").error(), ManagementCode::NotFound);
}

TEST_F(ManagementBackendTest, CloakRefusesUsersAndFlipsTheStoredBitOfAnOfflineModerator) {
  add_account("plain", 1, 1);
  add_account("mod", 2, 2);
  EXPECT_EQ(backend().toggle_cloak(id_of(1)), std::unexpected(ManagementCode::NotAllowed));
  EXPECT_EQ(backend().toggle_cloak(id_of(9)), std::unexpected(ManagementCode::NotFound));

  EXPECT_EQ(backend().toggle_cloak(id_of(2)), true);
  EXPECT_EQ(stored_state_bits("mod") & persistence::kCloakedBit, persistence::kCloakedBit);
  EXPECT_EQ(backend().toggle_cloak(id_of(2)), false);
  EXPECT_EQ(stored_state_bits("mod") & persistence::kCloakedBit, 0);
}

TEST_F(ManagementBackendTest, CloakOfAnOnlineModeratorGoesThroughTheConsoleAndIsStored) {
  add_account("mod", 2, 2);
  auto mod = log_in("mod", registry::kLevelModerator, 0, protocol::Encoding::Cp932, 2);

  console_active_->store(false);
  EXPECT_EQ(backend().toggle_cloak(id_of(2)), std::unexpected(ManagementCode::StoreFailed));
  EXPECT_EQ(stored_state_bits("mod") & persistence::kCloakedBit, 0);

  console_active_->store(true);
  EXPECT_EQ(backend().toggle_cloak(id_of(2)), true);
  auto live = registry_->snapshot_session(mod.key);
  ASSERT_TRUE(live && *live);
  EXPECT_TRUE((*live)->identity().cloaked);
  EXPECT_EQ(stored_state_bits("mod") & persistence::kCloakedBit, persistence::kCloakedBit);
  // The target is an operator too, so it also hears the cloak notice.
  EXPECT_EQ(testing::drain_database(mod), (std::vector<DatabaseFrame>{{404, "mod has cloaked"}, {404, "You are now cloaked."}}));
}

TEST_F(ManagementBackendTest, FriendChangeNotifiesFriendWatchersByConsoleOrActor) {
  add_account("Alice", 1, 1);
  auto watcher = log_in("op", registry::kLevelModerator);
  // The category bit in the user mode turns the notices off.
  auto uninterested = log_in("quiet", registry::kLevelModerator, features::kCategoryMfriend);
  const auto console = features::read_console_name(runtime());
  ASSERT_FALSE(console.empty());

  EXPECT_EQ(backend().set_friend(id_of(1), true, "webadmin"), true);
  EXPECT_EQ(persistence::is_friend_account(*database_, id_of(1)), true);
  EXPECT_EQ(testing::drain_database(watcher), (std::vector<DatabaseFrame>{{404, console + " added Alice to friends list"}}));
  EXPECT_TRUE(testing::drain_database(uninterested).empty());

  // No change: no notice.
  EXPECT_EQ(backend().set_friend(id_of(1), true, "webadmin"), false);
  EXPECT_TRUE(testing::drain_database(watcher).empty());

  console_active_->store(false);
  EXPECT_EQ(backend().set_friend(id_of(1), false, "webadmin"), true);
  EXPECT_EQ(persistence::is_friend_account(*database_, id_of(1)), false);
  EXPECT_EQ(testing::drain_database(watcher), (std::vector<DatabaseFrame>{{404, "webadmin removed Alice from friends list"}}));

  EXPECT_EQ(backend().set_friend(id_of(9), true, "webadmin"), std::unexpected(ManagementCode::NotFound));
  auto connection = persistence::open_main_database(*database_);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch("DROP TABLE friend_accounts"));
  EXPECT_EQ(backend().set_friend(id_of(1), true, "webadmin"), std::unexpected(ManagementCode::StoreFailed));
  EXPECT_TRUE(testing::drain_database(watcher).empty());
}

TEST_F(ManagementBackendTest, ChannelListOperationsAreForwarded) {
  channels::ChannelDefinitionRequest request;
  request.name = "#lounge";
  request.topic = "hello";
  auto saved = backend().save_channel(request, true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(backend().save_channel(request, true), std::unexpected(channels::ChannelAdminError::Exists));
  EXPECT_TRUE(backend().set_channel_motd("#lounge", "welcome"));

  ManagementPageRequest page;
  page.page_size = 10;
  auto listed = backend().list_channels(page);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->rows.size(), 1u);
  EXPECT_EQ(listed->rows[0].name, "#lounge");
  EXPECT_EQ(listed->rows[0].motd, "welcome");

  EXPECT_TRUE(backend().delete_channel("#lounge"));
  EXPECT_EQ(backend().delete_channel("#lounge"), std::unexpected(channels::ChannelAdminError::NotFound));
}

}  // namespace
}  // namespace brellix::features

// Stored rows and settings that break a rule: each operation fails with the
// variant its contract names and leaves the database as it was.
#include <gtest/gtest.h>

#include <chrono>

#include "account_fixture.h"
#include "persistence/accounts/account_state.h"
#include "persistence/accounts/ban_store.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/link_sync.h"

namespace brellix::persistence {
namespace {

using StoredFaults = testing::AccountDatabaseTest;

LinkedUserRecord newer_record(std::string_view name) {
  LinkedUserRecord r;
  r.level = 2;
  r.username = name;
  r.password = slavanap_encode_password("pw");
  r.last_seen = 100;
  r.password_encoded = true;
  return r;
}

TEST_F(StoredFaults, UnreadablePointSettingsStopNewAccounts) {
  exec("UPDATE app_settings SET json_value = '{}' WHERE section = 'points'");
  auto registered = register_account(database_, request("Alice", "pw", 1));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind, PersistenceErrorKind::PointInitialization);
  auto linked = register_link_synced_account(database_, newer_record("Bob"), false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, PersistenceErrorKind::PointInitialization);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto prepared = prepare_linked_users(database_, {newer_record("Carol")}, deadline);
  ASSERT_TRUE(prepared);
  auto synced = merge_linked_user_sync(database_, std::nullopt, &*prepared, deadline);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind, PersistenceErrorKind::PointInitialization);
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 0);
}

TEST_F(StoredFaults, LinkRecordOfABrokenStoredAccount) {
  struct Case {
    std::string_view sql;
    PersistenceErrorKind error;
  };
  constexpr Case kCases[] = {
      {"PRAGMA ignore_check_constraints = 1; UPDATE user_link_sync SET credential_encoding = 'md5'",
       PersistenceErrorKind::InvalidStoredAccount},
      {"UPDATE users SET password_kind = 'generated'; UPDATE user_link_sync SET credential_encoding = "
       "'slavanap_encoded'",
       PersistenceErrorKind::InvalidStoredAccount},
      {"UPDATE user_link_sync SET password_ciphertext = NULL", PersistenceErrorKind::InvalidStoredAccount},
      {"UPDATE user_link_sync SET password_ciphertext = zeroblob(40)", PersistenceErrorKind::InvalidCiphertext},
  };
  for (const auto& c : kCases) {
    exec(
        "PRAGMA foreign_keys = 0; DELETE FROM point_accounts; DELETE FROM user_link_sync; DELETE FROM user_state; "
        "DELETE FROM registration_presence; DELETE FROM users");
    register_user("Alice", "pw", 1);
    exec(c.sql);
    auto outcome = register_link_synced_account(database_, newer_record("alice"), false);
    ASSERT_FALSE(outcome) << c.sql;
    EXPECT_EQ(outcome.error().kind, c.error) << c.sql;
    auto matched = match_link_credential(database_, "alice", slavanap_encode_password("pw"));
    if (c.error == PersistenceErrorKind::InvalidCiphertext) {
      EXPECT_EQ(matched.error().kind, PersistenceErrorKind::InvalidCiphertext);
    }
  }
}

TEST_F(StoredFaults, NegativeStoredStateBits) {
  const Blob id = register_user("Alice", "pw", 1);
  exec("PRAGMA ignore_check_constraints = 1; UPDATE user_link_sync SET state_bits = -1");
  EXPECT_EQ(store_user_mode_state(database_, id, 2, false).error().kind, PersistenceErrorKind::InvalidStoredAccount);
  EXPECT_EQ(int_of("SELECT state_bits FROM user_link_sync"), -1);
}

TEST_F(StoredFaults, BanRowsWithNegativeNumbers) {
  NewBan ban;
  ban.id = testing::blob_of(testing::account_id(1));
  ban.username = "x";
  ban.banned_at_utc = "t";
  ban.reason = "r";
  ASSERT_TRUE(add_ban(database_, ban));
  exec("PRAGMA ignore_check_constraints = 1; UPDATE ban_link_sync SET tries = -1");
  EXPECT_EQ(list_unexpired_bans(database_, 0).error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(find_ban_by_mask(database_, "x").error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(find_active_ban(database_, "x", "1.2.3.4", 0).error().kind, PersistenceErrorKind::InvalidSchema);
  // Only the row that would be returned is checked by the login match.
  EXPECT_FALSE(find_active_ban(database_, "y", "1.2.3.4", 0).value().has_value());
  // A ban from before the link fields (the upgrade leaves admin and time
  // empty) still goes to the links, as an unnamed admin at time 0.
  exec("UPDATE ban_link_sync SET tries = 0, admin = NULL, banned_at = NULL");
  auto snapshot = list_link_ban_snapshot(database_, 5, 0);
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->size(), 1u);
  EXPECT_EQ((*snapshot)[0].admin, "");
  EXPECT_EQ((*snapshot)[0].banned_at, 0);
  EXPECT_EQ((*snapshot)[0].username, std::optional<std::string>("x"));
}

}  // namespace
}  // namespace brellix::persistence

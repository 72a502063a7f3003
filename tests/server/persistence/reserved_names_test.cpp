// The reserved-name keys of migrations 34 and 35, the triggers that read
// them, and the read-revision counters kept by triggers.
#include <gtest/gtest.h>

#include "migration_fixture.h"
#include "persistence/reserved_name_keys.h"
#include "testkit/temp_dir.h"

namespace brellix::persistence {
namespace {

using testing::apply_versions;
using testing::build_fixture_at;
using testing::count_of;
using testing::text_of;

class ReservedNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_main_database_file(dir_.path() / "main.sqlite", MissingDatabase::Create);
    ASSERT_TRUE(c);
    c_ = std::move(*c);
    build_fixture_at(c_, 33);
  }
  void store_document(std::string_view json) {
    auto statement = c_.prepare(
        "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
        "('open_nap_runtime', 4, ?1, 'then', 'someone')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, json));
    ASSERT_TRUE(statement->run());
  }
  std::string document() { return text_of(c_, "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'"); }
  ::brellix::testing::TempDir dir_;
  Connection c_;
};

TEST_F(ReservedNamesTest, WithoutDocumentNothingChanges) {
  EXPECT_TRUE(store_announcement_sender_key(c_));
  EXPECT_TRUE(store_role_reserved_keys(c_));
  EXPECT_EQ(count_of(c_, "SELECT COUNT(*) FROM app_settings WHERE section = 'open_nap_runtime'"), 0);
}

TEST_F(ReservedNamesTest, SenderKeyIsLowerCasedAndDocumentRewrittenSorted) {
  store_document(R"({ "zeta": 1, "announcementSender": "Announcement", "announcementSenderKey": "old" })");
  ASSERT_TRUE(store_announcement_sender_key(c_));
  EXPECT_EQ(document(), R"({"announcementSender":"Announcement","announcementSenderKey":"announcement","zeta":1})");
  EXPECT_EQ(text_of(c_, "SELECT revision || updated_at || updated_by FROM app_settings WHERE section = "
                        "'open_nap_runtime'"),
            "4thensomeone");
}

TEST_F(ReservedNamesTest, NonTextSenderLeavesTheDocumentAlone) {
  store_document(R"({ "announcementSender": 5 })");
  ASSERT_TRUE(store_announcement_sender_key(c_));
  EXPECT_EQ(document(), R"({ "announcementSender": 5 })");
}

TEST_F(ReservedNamesTest, RoleKeysFoldCaseAndSkipNonText) {
  struct Case {
    const char* document;
    const char* keys;
  };
  const Case cases[] = {
      {R"({"roleDisplayNames":["Guest","USER",5]})", R"(["leech","user","moderator","admin","elite","console","guest"])"},
      {R"({"roleDisplayNames":["ADMIN"]})", R"(["leech","user","moderator","admin","elite","console"])"},
      {R"({"roleDisplayNames":"x"})", R"(["leech","user","moderator","admin","elite","console"])"},
      {R"({"roleDisplayNames":["ÄRGER"]})", R"(["leech","user","moderator","admin","elite","console","ärger"])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c_.execute_batch("DELETE FROM app_settings WHERE section = 'open_nap_runtime'"));
    store_document(c.document);
    ASSERT_TRUE(store_role_reserved_keys(c_));
    EXPECT_EQ(text_of(c_, "SELECT json_extract(json_value, '$.roleReservedKeys') FROM app_settings WHERE section = "
                          "'open_nap_runtime'"),
              c.keys)
        << c.document;
  }
}

TEST_F(ReservedNamesTest, BrokenDocumentFailsTheMigrationWithoutChange) {
  store_document("{not json");
  EXPECT_EQ(store_announcement_sender_key(c_).error().kind, PersistenceErrorKind::InvalidSchema);
  EXPECT_EQ(store_role_reserved_keys(c_).error().kind, PersistenceErrorKind::InvalidSchema);
  ASSERT_TRUE(c_.execute_batch("UPDATE app_settings SET json_value = '[1]' WHERE section = 'open_nap_runtime'"));
  EXPECT_EQ(store_role_reserved_keys(c_).error().kind, PersistenceErrorKind::InvalidSchema);
}

TEST_F(ReservedNamesTest, GuardsRefuseReservedKeysAfterVersion35) {
  store_document(R"({"announcementSender":"Herald","roleDisplayNames":["Guest"]})");
  apply_versions(c_, 34, 35);
  auto insert = [&](std::string_view key) {
    return c_.execute("INSERT INTO users VALUES (x'" + std::to_string(key.size()) + "0', 'n', '" + std::string(key) +
                      "', 1, 'h', 'normal', 1, 1, 0, 0, '')");
  };
  for (auto key : {"herald", "guest", "console"}) {
    auto refused = insert(key);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message, "reserved username");
  }
  ASSERT_TRUE(insert("alice"));
  // Only updates of the name columns consult the guard.
  ASSERT_TRUE(c_.execute_batch("UPDATE users SET level = 2 WHERE username_key = 'alice'"));
  auto renamed = c_.execute("UPDATE users SET username_key = 'guest' WHERE username_key = 'alice'");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "reserved username");
}

TEST(ReadRevisions, TriggersCountEveryFollowedRow) {
  ::brellix::testing::TempDir dir;
  auto migrated = open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(migrated);
  auto c = *open_main_database(*migrated);
  auto users = [&] { return count_of(c, "SELECT revision FROM admin_read_revisions WHERE scope = 'users'"); };
  auto bans = [&] { return count_of(c, "SELECT revision FROM admin_read_revisions WHERE scope = 'bans'"); };
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO users VALUES (x'01', 'a', 'a', 1, 'h', 'normal', 1, 1, 0, 0, '');"
      "INSERT INTO user_link_sync (user_id, created, created_by, last_set_by) VALUES (x'01', 0, '', '');"
      "INSERT INTO registration_presence VALUES (x'01', 1)"));
  EXPECT_EQ(users(), 3);
  ASSERT_TRUE(c.execute_batch("UPDATE users SET level = level"));
  EXPECT_EQ(users(), 4);
  ASSERT_TRUE(c.execute_batch("INSERT INTO friend_accounts VALUES (x'01'); DELETE FROM users"));
  EXPECT_EQ(users(), 5 + 4);
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO ban_entries VALUES (x'02', 'x', NULL, 't', NULL, 'r');"
      "INSERT INTO ban_link_sync (ban_id) VALUES (x'02')"));
  const auto before = bans();
  ASSERT_TRUE(c.execute_batch("DELETE FROM ban_entries"));
  EXPECT_EQ(bans(), before + 2);
  ASSERT_TRUE(c.execute_batch("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES "
                              "('p', 1, 1, x'00')"));
  EXPECT_EQ(count_of(c, "SELECT SUM(revision) FROM admin_read_revisions"), users() + bans());
}

}  // namespace
}  // namespace brellix::persistence

// A selected import written into a real main.sqlite: what the plan reports
// for each user, and what the writer leaves behind for accounts that exist,
// were removed or are new, for Leech activity, points, bans and links, and
// that a failing link rolls back every write.
#include "import/tolvane_import.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "server/persistence/accounts/account_fixture.h"
#include "settings/store/snapshot_load.h"
#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using brellix::testing::tolvane_text;
using brellix::testing::tolvane_users_file;
using brellix::testing::TolvaneUserFixture;

class TolvaneApply : public persistence::testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(database_, "nap.example"));
  }

  std::expected<ImportPlan, ImportIssue> plan(const FolderSnapshot& files, TargetSet targets) {
    auto source = read_selected_source(files, targets, std::nullopt, 1'700'000'000);
    if (!source) return std::unexpected(source.error());
    source_ = std::move(*source);
    return plan_import_against_target(source_, database_);
  }
  std::expected<void, ImportIssue> write(const ImportPlan& planned) {
    auto passwords = prepare_imported_passwords(source_, planned, {});
    if (!passwords) return std::unexpected(passwords.error());
    return run_selected_import_transaction(database_, source_, planned, *passwords, R"({"t":1})", "admin");
  }

  SelectedSource source_;
};

TEST_F(TolvaneApply, NameChecksReportEveryUserThatCannotBeImported) {
  exec("INSERT INTO user_id_deny_entries (sort_order, fragment_text) VALUES (0, 'spam')");
  const FolderSnapshot files{{"users", tolvane_users_file({{"ok_user"},
                                                          {"\"bad name\""},
                                                          {"太郎"},
                                                          {"Moderator"},
                                                          {"LoginIMBot"},
                                                          {"spammer"},
                                                          {"admin"}}) +
                                           tolvane_text({"late abcdefghijklmnop 5 0 0 1.2.3.4 0 0 0 0 0 0"})}};
  auto planned = plan(files, {kTargetUsers});
  ASSERT_TRUE(planned) << import_issue_json_text(planned.error());
  const std::vector<NotImportedUser> expected{
      {3, "bad name", "invalid-name"},      {4, "太郎", "two-byte-name-not-allowed"},
      {5, "Moderator", "reserved-name"},    {6, "LoginIMBot", "reserved-name"},
      {7, "spammer", "reserved-name"},      {8, "admin", "reserved-name"},
      {9, "late", "console-level"},
  };
  EXPECT_EQ(planned->users->not_imported, expected);
  EXPECT_EQ(planned->users->accepted, (std::vector<std::size_t>{0}));
}

TEST_F(TolvaneApply, WritesNewExistingAndRemovedAccounts) {
  register_user("Keeper", "oldpassword1", 1);
  register_user("Gone", "oldpassword2", 2);
  exec("UPDATE registration_presence SET present = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'Gone')");
  exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) "
       "SELECT id, 'h', 0, 1, 'x' FROM users WHERE username = 'Keeper'");
  const FolderSnapshot files{
      {"users", tolvane_users_file({{.name = "keeper", .level = 3, .downloads = 7, .address = "1.2.3.4", .points = 42},
                                    {.name = "gone", .level = 2},
                                    {.name = "leechy", .password = "nope", .level = 0, .address = "9.9.9.9"}})}};
  auto planned = plan(files, {kTargetUsers});
  ASSERT_TRUE(planned) << import_issue_json_text(planned.error());
  ASSERT_EQ(planned->users->overwritten.size(), 1u);
  EXPECT_EQ(planned->users->overwritten[0].name, "Keeper");
  EXPECT_EQ(planned->users->password_reissue, (std::vector<std::string>{"leechy"}));
  EXPECT_EQ(planned->users->cleared_leech_activity, 1u);
  ASSERT_TRUE(write(*planned)) << "write";

  EXPECT_EQ(text_of("SELECT username || ':' || level || ':' || created_by FROM users WHERE username_key = 'keeper'"),
            "keeper:3:test");
  EXPECT_EQ(int_of("SELECT downloads FROM user_link_sync JOIN users ON users.id = user_id WHERE username = 'keeper'"), 7);
  EXPECT_EQ(int_of("SELECT last_ipv4 FROM user_link_sync JOIN users ON users.id = user_id WHERE username = 'keeper'"),
            1 + 2 * 256 + 3 * 65536 + 4 * 16777216);
  EXPECT_EQ(int_of("SELECT balance FROM point_accounts JOIN users ON users.id = user_id WHERE username = 'keeper'"), 42);
  EXPECT_EQ(int_of("SELECT count(*) FROM password_reissue_pending"), 0);
  EXPECT_EQ(int_of("SELECT present FROM registration_presence JOIN users ON users.id = user_id WHERE username = 'gone'"), 1);
  EXPECT_EQ(int_of("SELECT last_seen + last_ipv4 FROM user_link_sync JOIN users ON users.id = user_id "
                   "WHERE username = 'leechy'"),
            0);
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 3);
  EXPECT_EQ(int_of("SELECT count(*) FROM audit_events WHERE action = 'admin.import.tolvane'"), 1);
}

TEST_F(TolvaneApply, ChangedTargetsAndFailingLinksWriteNothing) {
  const FolderSnapshot files{
      {"users", tolvane_users_file({{.name = "newbie"}})},
      {"bans", tolvane_text({"evil * op 1600000000 spam"})},
      {"servers", tolvane_text({"# Version 2", "peer.example 8888 a b 0 0 0 c \"\""})},
  };
  auto planned = plan(files, {kTargetUsers, kTargetBans, kTargetLinks});
  ASSERT_TRUE(planned);
  exec("INSERT INTO guild_peers (hostname, port, enabled, key_ciphertext) VALUES ('peer.example', 9000, 1, x'00')");
  const auto refused = write(*planned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(import_issue_json_text(refused.error()),
            R"({"causes":["the server is registered as a guild peer"],"error":"link-settings","message":"import target link settings failed","stage":"import-tolvane"})");
  EXPECT_EQ(int_of("SELECT count(*) FROM users") + int_of("SELECT count(*) FROM ban_entries") +
                int_of("SELECT count(*) FROM audit_events"),
            0);

  exec("DELETE FROM guild_peers");
  register_user("Newbie", "somepassword", 3);
  const auto changed = write(*planned);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, ImportIssueKind::Changed);
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 0);
}

TEST_F(TolvaneApply, LastSeenTimesAreBoundedLikeEveryAccountWrite) {
  const FolderSnapshot files{{"users", tolvane_users_file({{.name = "future", .last_seen = INT64_MAX}})}};
  auto planned = plan(files, {kTargetUsers});
  ASSERT_TRUE(planned);
  ASSERT_TRUE(write(*planned));
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync"), 253'402'300'799);
}

// A live apply (re-plan, backup, transaction) racing registrations, as the
// apply task on the blocking pool races logins that register: other names
// all go through beside the import; one name both sides bring is taken by
// exactly one of them, and a registration that comes first turns the whole
// apply into "changed" with nothing of it written. Run under ThreadSanitizer
// too (scripts/test).
TEST_F(TolvaneApply, ALiveApplyAndRegistrationsRaceSafely) {
  std::uint8_t next_id = 1;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Names of this round: "imported1x7", "local1x3", "contested1".
    const auto name = [round](std::string_view stem, std::optional<int> i = std::nullopt) {
      return std::string(stem) + std::to_string(round) + (i ? "x" + std::to_string(*i) : "");
    };
    std::vector<TolvaneUserFixture> users;
    for (int i = 0; i < 8; ++i) users.push_back({.name = name("imported", i)});
    users.push_back({.name = name("contested")});
    const FolderSnapshot files{{"users", tolvane_users_file(users)}};
    auto planned = plan(files, {kTargetUsers});
    ASSERT_TRUE(planned);
    auto passwords = prepare_imported_passwords(source_, *planned, {});
    ASSERT_TRUE(passwords);
    persistence::PersistenceResult<persistence::Blob> contested = std::unexpected(persistence::PersistenceError{});
    std::thread registrations([&] {
      for (int i = 0; i < 5; ++i) register_user(name("local", i), "localpassword", next_id + i);
      contested = persistence::register_account(database_, request(name("Contested"), "localpassword", next_id + 5));
    });
    const auto applied =
        apply_import_live(database_, dir_.path(), source_, fingerprint_of_plan(*planned), *passwords, "admin");
    registrations.join();
    next_id += 6;
    const auto count = [&](const std::string& pattern) {
      return int_of("SELECT count(*) FROM users WHERE username_key LIKE '" + pattern + "'");
    };
    EXPECT_EQ(count(name("local") + "x%"), 5);
    EXPECT_EQ(count(name("contested")), 1);
    if (applied) {
      EXPECT_EQ(count(name("imported") + "x%"), 8);
      EXPECT_FALSE(contested) << "an imported name was registered again after the import";
      EXPECT_EQ(text_of("SELECT created_by FROM users WHERE username_key = '" + name("contested") + "'"),
                "tolvane-import");
    } else {
      EXPECT_EQ(applied.error().kind, ImportIssueKind::Changed) << import_issue_json_text(applied.error());
      EXPECT_TRUE(contested);
      EXPECT_EQ(count(name("imported") + "x%"), 0);
    }
  }
}

TEST_F(TolvaneApply, PlansRefuseWhatThisServerCannotWriteLive) {
  const FolderSnapshot files{{"config", tolvane_text({"[Server]"})}, {"users", tolvane_users_file({})}};
  ASSERT_TRUE(plan(files, {kTargetSettings}));
  const auto settings = apply_import_live(database_, dir_.path(), source_, {}, {}, "admin");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().kind, ImportIssueKind::RestartRequired);
  const auto missing = plan(files, {kTargetUsers, kTargetBans});
  ASSERT_FALSE(missing);
  EXPECT_EQ(import_issue_json_text(missing.error()), R"({"error":"missing-file","file":"bans"})");
  const auto selection = read_selected_source(files, {kTargetUsers}, std::set<std::string, std::less<>>{"#a"}, 0);
  ASSERT_FALSE(selection);
  EXPECT_EQ(selection.error().kind, ImportIssueKind::ChannelSelectionWithoutTarget);
}

}  // namespace
}  // namespace brellix::import

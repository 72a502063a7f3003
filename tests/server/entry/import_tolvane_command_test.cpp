// The import-tolvane command: its usage errors, the summary against the
// built-in defaults, the plan against a fresh data root, the apply, and the
// refusal of a data root that is no longer fresh.
#include "entry/import_commands.h"

#include <gtest/gtest.h>

#include "persistence/migrations.h"
#include "persistence/row_readers.h"
#include "testkit/temp_dir.h"
#include "testkit/tolvane_folder.h"

namespace brellix::entry {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> arguments) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.code = import_tolvane_command(arguments);
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

class ImportTolvaneCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    brellix::testing::TolvaneFolderBuilder()
        .file("users", brellix::testing::tolvane_users_file({{.name = "alice", .level = 2},
                                                             {.name = "leechy", .level = 0},
                                                             {.name = "Admin", .level = 1}}))
        .lines("config", {"[Server]", "ReportHost=tolvane.example", "[Console]", "User=Operator"})
        .lines("bans", {"evil * op 1600000000 spam"})
        .write(source());
  }
  std::string source() const { return (dir_.path() / "tolvane").string(); }
  std::string root() const { return (dir_.path() / "root").string(); }

  brellix::testing::TempDir dir_;
};

TEST_F(ImportTolvaneCommand, UsageErrorsChangeNothing) {
  const std::vector<std::vector<std::string>> wrong{
      {},
      {"--source", "relative"},
      {"--source", source(), "--source", source()},
      {"--source", source(), "--apply"},
      {"--source", source(), "--data-root"},
      {"--source", source(), "--bogus"},
  };
  for (const auto& arguments : wrong) {
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_TRUE(outcome.err.starts_with("unsupported arguments: use import-tolvane --source <absolute-path>"));
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(ImportTolvaneCommand, SummarisesPlansAndApplies) {
  const auto defaults = run({"--source", source()});
  ASSERT_EQ(defaults.code, 0) << defaults.err;
  EXPECT_NE(defaults.out.find("users_layout=tolvane\nusers_sha256="), std::string::npos);
  EXPECT_NE(defaults.out.find("importable_bans=1\nexpired_ban_lines=[]\nduplicate_ban_lines=[]\nimportable_users=3\n"
                              "importable_users_level_0=1\nimportable_users_level_1=1\nimportable_users_level_2=1\n"),
            std::string::npos);
  EXPECT_NE(defaults.out.find("config_base=brellix-defaults\nconfig_imported_keys=2\nconfig_deferred_keys=\n"),
            std::string::npos);
  EXPECT_TRUE(defaults.out.ends_with("config_default_ban_timeout_secs=604800\n"));

  const auto uninitialized = run({"--source", source(), "--data-root", root()});
  EXPECT_EQ(uninitialized.code, 1);
  EXPECT_EQ(uninitialized.err, "{\"error\":\"data-root-not-initialized\",\"stage\":\"import-tolvane\"}\n");

  fs::create_directories(root());
  ASSERT_TRUE(persistence::open_and_migrate_main_database(fs::path(root()) / "main.sqlite"));
  const auto inside = (fs::path(root()) / "tolvane").string();
  brellix::testing::TolvaneFolderBuilder().write(inside);
  const auto overlap = run({"--source", inside, "--data-root", root()});
  EXPECT_EQ(overlap.code, 1);
  EXPECT_NE(overlap.err.find("\"error\":\"overlapping-folders\""), std::string::npos) << overlap.err;
  fs::remove_all(inside);

  const auto planned = run({"--source", source(), "--data-root", root()});
  ASSERT_EQ(planned.code, 0) << planned.err;
  EXPECT_NE(planned.out.find("import_target=empty\nconfig_base=import-target\n"), std::string::npos);
  EXPECT_TRUE(planned.out.ends_with("reserved_name_lines=[4]\ncleared_leech_activity_lines=[3]\napplied=false\n"))
      << planned.out;

  const auto applied = run({"--source", source(), "--data-root", root(), "--apply"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(applied.out.find("applied=true\nimported_users=2\nimported_bans=1\nunusable_password_lines=[]\n"
                             "backup_file=main-pre-import-"),
            std::string::npos);
  EXPECT_TRUE(applied.out.ends_with(".sqlite\nenabled_two_byte_usernames=false\n"));
  auto database = persistence::open_and_migrate_main_database(fs::path(root()) / "main.sqlite");
  ASSERT_TRUE(database);
  auto connection = persistence::open_main_database(*database);
  ASSERT_TRUE(connection);
  EXPECT_EQ(persistence::query_int64(*connection, "SELECT count(*) FROM users").value_or(-1), 2);
  EXPECT_EQ(persistence::query_int64(*connection, "SELECT count(*) FROM ban_entries").value_or(-1), 1);
  EXPECT_FALSE(fs::exists(fs::path(root()) / "state" / "pending-restore.sqlite"));

  const auto again = run({"--source", source(), "--data-root", root()});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "{\"causes\":[],\"error\":\"target-not-empty\",\"message\":\"the import target already has 2 user "
            "rows\",\"stage\":\"import-tolvane\",\"users\":2}\n");
}

}  // namespace
}  // namespace brellix::entry

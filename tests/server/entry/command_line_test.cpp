#include "entry/commands.h"
#include "entry/restart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observability/version.h"
#include "platform/data_root_lock.h"
#include "persistence/migrations.h"
#include "settings/store/admin_access.h"
#include "testkit/temp_dir.h"

namespace brellix::entry {
namespace {

using testing::TempDir;

struct Ran {
  int code = 0;
  std::string out;
  std::string err;
};

Ran run(std::vector<std::string> arguments) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Ran ran;
  ran.code = run_command_line(arguments);
  ran.out = ::testing::internal::GetCapturedStdout();
  ran.err = ::testing::internal::GetCapturedStderr();
  return ran;
}

TEST(CommandLineTest, DispatchAndUsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, "unsupported arguments\n"},
      {{"brellix-server", "--version", "serve"}, 2, "unsupported argument: --version\n"},
      {{"brellix-server", "SERVE"}, 2, "unsupported argument: SERVE\n"},
      {{"brellix-server", ""}, 2, "unsupported argument: \n"},
      {{"brellix-server", "serve\xff"}, 2, "unsupported non-Unicode argument\n"},
      {{"brellix-server", "import-tolvane", "--source", "/x"}, 1,
       "{\"causes\":[\"the folder does not exist\"],\"error\":\"unreadable\",\"file\":\"users\",\"message\":"
       "\"cannot read Tolvane users\",\"stage\":\"import-tolvane\"}\n"},
      {{"brellix-server", "import-tolvane", "--source", "x"}, 2,
       "unsupported arguments: use import-tolvane --source <absolute-path> [--data-root <absolute-path> [--apply]] "
       "(the data root must be initialized by init and not yet served)\n"},
      {{"brellix-server", "inventory-tolvane", "--source", "relative"}, 2,
       "unsupported arguments: use inventory-tolvane --source <absolute-path>\n"},
      {{"brellix-server", "inventory-tolvane", "/x"}, 2,
       "unsupported arguments: use inventory-tolvane --source <absolute-path>\n"},
      {{"brellix-server", "init"}, 2, "unsupported arguments: use init --data-dir <absolute-path>\n"},
      {{"brellix-server", "init", "--data-root", "/x"}, 2, "unsupported arguments: use init --data-dir <absolute-path>\n"},
      {{"brellix-server", "serve", "--version"}, 2,
       "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind <loopback-address>] "
       "[--shutdown-path <path>] [--restart-exit-code <1-255>]\n"},
  };
  for (const auto& item : cases) {
    const Ran ran = run(item.arguments);
    EXPECT_EQ(ran.code, item.code) << item.err;
    EXPECT_EQ(ran.err, item.err);
    EXPECT_EQ(ran.out, "");
  }
}

TEST(CommandLineTest, InventoryListsAFolderOrNamesWhyNot) {
  TempDir dir;
  testing::write_file(dir.path() / "users", "abc");
  const auto listed = run({"brellix-server", "inventory-tolvane", "--source", dir.path().string()});
  EXPECT_EQ(listed.code, 0);
  EXPECT_TRUE(listed.out.starts_with("root=\"" + dir.path().string() + "\"\npath=\"users\"\ttype=Some(RegularFile)"))
      << listed.out;
  EXPECT_NE(listed.out.find("sha256=Some(\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\")"),
            std::string::npos);
  const auto file = run({"brellix-server", "inventory-tolvane", "--source", (dir.path() / "users").string()});
  EXPECT_EQ(file.code, 1);
  EXPECT_EQ(file.err, "{\"stage\":\"inventory-tolvane\",\"error\":\"selected-root-not-directory\"}\n");
  const auto missing = run({"brellix-server", "inventory-tolvane", "--source", (dir.path() / "none").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "{\"stage\":\"inventory-tolvane\",\"error\":\"selected-root-unreadable\"}\n");
}

TEST(CommandLineTest, VersionAloneWritesTheBanner) {
  const Ran ran = run({"brellix-server", "--version"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out, observability::format_version_banner() + "\n");
  EXPECT_TRUE(ran.out.starts_with("Brellix Server 1.1.6 ("));
  EXPECT_EQ(ran.err, "");
}

TEST(InitCommandTest, PreparesADataRootAndMayRunAgain) {
  TempDir dir;
  const auto root = dir.path() / "data";
  for (int round = 0; round < 2; ++round) {
    const Ran ran = run({"brellix-server", "init", "--data-dir", root.string()});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out + ran.err, "");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "main.sqlite"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "backups"));
}

TEST(InitCommandTest, FailuresAreJsonLinesWithExitCodeOne) {
  TempDir dir;
  const Ran relative = run({"brellix-server", "init", "--data-dir", "data"});
  EXPECT_EQ(relative.code, 1);
  EXPECT_EQ(relative.err,
            R"j({"stage":"validate-data-root","path":"data","recovery":"provide an absolute data root path )j"
            R"j((--data-root for serve and reset-admin-password, --data-dir for init)","source":"data root must be absolute"})j"
            "\n");
  const Ran missing_parent = run({"brellix-server", "init", "--data-dir", (dir.path() / "a" / "b").string()});
  EXPECT_EQ(missing_parent.code, 1);
  EXPECT_TRUE(missing_parent.err.starts_with(R"({"stage":"create-data-root",)")) << missing_parent.err;

  // A file that is not a database cannot be opened.
  testing::write_file(dir.path() / "main.sqlite", std::string(4096, 'x'));
  const Ran damaged = run({"brellix-server", "init", "--data-dir", dir.path().string()});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_TRUE(damaged.err.starts_with(R"({"stage":"open-main-database","path":")")) << damaged.err;
  EXPECT_NE(damaged.err.find(R"j("recovery":"restore a backup generation as main.sqlite (see the README); the file )j"
                             R"j(was left as it is","source":"main.sqlite is not an SQLite database: file is not a )j"
                             R"j(database (code 26)"})j"),
            std::string::npos)
      << damaged.err;
  EXPECT_EQ(testing::read_file(dir.path() / "main.sqlite"), std::string(4096, 'x'));
}

TEST(ResetAdminPasswordTest, RemovesTheCredentialsAndResetsThePolicy) {
  TempDir dir;
  ASSERT_EQ(run({"brellix-server", "init", "--data-dir", dir.path().string()}).code, 0);
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(settings::replace_admin_credentials(
      *database, settings::StoredAdminAccessPolicy{true, settings::AdminExposure::Lan},
      settings::StoredAdminCredential{"operator", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"},
      "test"));

  const Ran first = run({"brellix-server", "reset-admin-password", "--data-root", dir.path().string()});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "admin_credentials=removed admin_access=loopback-without-password\n");
  auto policy = settings::read_admin_access_policy(*database);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, (settings::StoredAdminAccessPolicy{false, settings::AdminExposure::Loopback}));

  const Ran second = run({"brellix-server", "reset-admin-password", "--data-root", dir.path().string()});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(second.out, "admin_credentials=absent admin_access=loopback-without-password\n");
}

TEST(ResetAdminPasswordTest, RefusesBadArgumentsAndUninitializedOrHeldRoots) {
  TempDir dir;
  const std::string usage =
      "unsupported arguments: use reset-admin-password [--data-root <absolute-path>] (removes the admin panel "
      "username and password and sets admin access to this PC only without a password; stop the server that uses "
      "the data root first)\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"brellix-server", "reset-admin-password", "--data-root"},
        std::vector<std::string>{"brellix-server", "reset-admin-password", "--data-dir", "/x"},
        std::vector<std::string>{"brellix-server", "reset-admin-password", "--data-root", "relative"}}) {
    const Ran ran = run(arguments);
    EXPECT_EQ(ran.code, 2);
    EXPECT_EQ(ran.err, usage);
  }
  const Ran uninitialized = run({"brellix-server", "reset-admin-password", "--data-root", dir.path().string()});
  EXPECT_EQ(uninitialized.code, 1);
  EXPECT_NE(uninitialized.err.find(R"("source":"data root is not initialized")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".brellix.lock"));

  ASSERT_EQ(run({"brellix-server", "init", "--data-dir", dir.path().string()}).code, 0);
  auto held = platform::try_lock_data_root(dir.path());
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  const Ran locked = run({"brellix-server", "reset-admin-password", "--data-root", dir.path().string()});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // tried once, at once
  EXPECT_EQ(locked.code, 1);
  EXPECT_TRUE(locked.err.starts_with(R"({"stage":"acquire-data-root-lock",)")) << locked.err;
  EXPECT_NE(locked.err.find("stop the Brellix server that uses this data root first"), std::string::npos);
  held->release();

  // Another program's database is named as such and not written to.
  TempDir foreign;
  {
    auto other = persistence::Connection::open((foreign.path() / "main.sqlite").string(),
                                               persistence::kOpenReadWrite | persistence::kOpenCreate);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute_batch("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('keep me');"));
  }
  const std::string before = testing::read_file(foreign.path() / "main.sqlite");
  const Ran refused = run({"brellix-server", "reset-admin-password", "--data-root", foreign.path().string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err,
            R"({"error":"main.sqlite is another program's database, not this server's","stage":"reset-admin-password"})"
            "\n");
  EXPECT_EQ(testing::read_file(foreign.path() / "main.sqlite"), before);
}

}  // namespace
}  // namespace brellix::entry

namespace brellix::entry {
namespace {

TEST(RebootTest, ARefusedOrMissingRebootCommandIsReportedAndTheServerGoesOn) {
  struct Case {
    std::expected<int, std::string> ran;
    std::string line;
  };
  const Case cases[] = {
      {0, ""},
      {1, "BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=reboot command exited with 1\n"},
      {std::unexpected(std::string("No such file or directory")),
       "BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=failed to spawn reboot command: No such file or "
       "directory\n"},
  };
  for (const auto& item : cases) {
    std::vector<std::string> asked;
    ::testing::internal::CaptureStderr();
    auto rebooted = reboot_host(nullptr, [&](const std::vector<std::string>& argv) {
      asked = argv;
      return item.ran;
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), item.line);
    EXPECT_EQ(rebooted.has_value(), item.line.empty());
    EXPECT_EQ(asked, (std::vector<std::string>{"systemctl", "reboot"}));
  }
}

}  // namespace
}  // namespace brellix::entry

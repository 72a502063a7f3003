// The import-tolvane command of the built program: what the folder read
// refuses with and without a data root (a message-of-the-day line no client
// can receive, a linked server that names this server), and the audit
// record a full import leaves in the imported database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "persistence/migrations.h"
#include "persistence/row_readers.h"
#include "testkit/serve_fixture.h"
#include "testkit/tolvane_folder.h"

namespace brellix::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = -1;
  std::string output;  // standard output and standard error together
};

class ImportTolvaneBinaryTest : public ServeFixture {
 protected:
  std::string source() const { return (dir_.path() / "tolvane").string(); }

  Outcome import(std::vector<std::string> arguments) {
    const auto log = logs_.path() / ("import-" + std::to_string(runs_++) + ".log");
    arguments.insert(arguments.begin(), "import-tolvane");
    const int pid = run(arguments, log);
    Outcome outcome;
    if (pid > 0) outcome.code = wait_exit(pid);
    outcome.output = read_file(log);
    return outcome;
  }
  void init_root() {
    const auto log = logs_.path() / "init.log";
    const int init = run({"init", "--data-dir", root_.string()}, log);
    ASSERT_EQ(wait_exit(init), 0) << read_file(log);
  }

  int runs_ = 0;
};

TEST_F(ImportTolvaneBinaryTest, FolderReadRefusesWhatTheServerCouldNotUse) {
  const std::string long_line(8193, 'm');
  const std::string fitting_line(8192, 'm');
  const std::string comment_line = ";" + long_line;
  struct Case {
    std::string name;
    std::vector<std::string_view> config;
    std::vector<std::string_view> servers;
    std::vector<std::string_view> motd;
    std::string refusal;  // empty: the folder is read
  };
  const Case cases[] = {
      {"overlong motd line",
       {"[Server]", "ReportHost=tolvane.example"},
       {"# Version 2"},
       {"welcome", long_line},
       R"("error":"motd-line-too-long","limit":8192,"line":2)"},
      {"overlong comment line",
       {"[Server]", "ReportHost=tolvane.example"},
       {"# Version 2"},
       {"welcome", comment_line, fitting_line},
       ""},
      {"server named like this one",
       {"[Server]", "ReportHost=Tolvane.EXAMPLE"},
       {"# Version 2", "peer.example 8888 a b 0 0 0 c \"\"", "TOLVANE.example 8888 a b 0 0 0 c \"\""},
       {},
       R"("reason":"same-as-server-name")"},
      {"other servers",
       {"[Server]", "ReportHost=tolvane.example"},
       {"# Version 2", "peer.example 8888 a b 0 0 0 c \"\""},
       {},
       ""},
  };
  for (const auto& item : cases) {
    fs::remove_all(source());
    TolvaneFolderBuilder folder;
    folder.file("users", tolvane_users_file({{.name = "alice", .level = 2}}))
        .lines("config", item.config)
        .lines("servers", item.servers);
    if (!item.motd.empty()) folder.lines("motd", item.motd);
    folder.write(source());

    const auto plain = import({"--source", source()});
    if (item.refusal.empty()) {
      EXPECT_EQ(plain.code, 0) << item.name << "\n" << plain.output;
    } else {
      EXPECT_EQ(plain.code, 1) << item.name << "\n" << plain.output;
      EXPECT_NE(plain.output.find(item.refusal), std::string::npos) << item.name << "\n" << plain.output;
      EXPECT_EQ(plain.output.find("config_linked_servers="), std::string::npos) << item.name;
    }

    // The plan against a fresh data root answers the same.
    fs::remove_all(root_);
    init_root();
    if (HasFatalFailure()) return;
    const auto planned = import({"--source", source(), "--data-root", root_.string()});
    EXPECT_EQ(planned.code, item.refusal.empty() ? 0 : 1) << item.name << "\n" << planned.output;
    if (!item.refusal.empty()) {
      EXPECT_NE(planned.output.find(item.refusal), std::string::npos) << item.name << "\n" << planned.output;
    }
  }
}

// A data file that is there but is no file (a folder or a link under its
// name) cannot be read, so the read stops and names it; only a bans or motd
// file that is not there at all means none.
TEST_F(ImportTolvaneBinaryTest, FolderReadRefusesADataFileThatIsNoFile) {
  const std::string unreadable = R"("causes":["the file is not a regular file"],"error":"unreadable","file":")";
  struct Case {
    std::string file;
    bool link;
  };
  for (const Case& item : {Case{"bans", false}, Case{"motd", false}, Case{"users", false}, Case{"motd", true}}) {
    const std::string name = item.file + (item.link ? " (link)" : " (folder)");
    fs::remove_all(source());
    TolvaneFolderBuilder folder;
    folder.without(item.file).write(source());
    if (item.link) {
      std::ofstream(dir_.path() / "elsewhere") << "welcome\r\n";
      fs::create_symlink(dir_.path() / "elsewhere", fs::path(source()) / item.file);
    } else {
      fs::create_directory(fs::path(source()) / item.file);
    }
    const auto read = import({"--source", source()});
    EXPECT_EQ(read.code, 1) << name << "\n" << read.output;
    EXPECT_NE(read.output.find(unreadable + item.file + "\""), std::string::npos) << name << "\n" << read.output;
  }
  fs::remove_all(source());
  TolvaneFolderBuilder().without("bans").without("motd").write(source());
  const auto plain = import({"--source", source()});
  EXPECT_EQ(plain.code, 0) << plain.output;
}

TEST_F(ImportTolvaneBinaryTest, FullImportRecordsItsUsersAudit) {
  TolvaneFolderBuilder()
      .file("users", tolvane_users_file({{.name = "alice", .level = 2}, {.name = "bob", .level = 1}}))
      .lines("config", {"[Server]", "ReportHost=tolvane.example"})
      .lines("servers", {"# Version 2", "peer.example 8888 a b 0 0 0 c \"\""})
      .lines("bans", {"evil * op 1600000000 spam"})
      .write(source());
  init_root();
  if (HasFatalFailure()) return;
  const auto applied = import({"--source", source(), "--data-root", root_.string(), "--apply"});
  ASSERT_EQ(applied.code, 0) << applied.output;

  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  auto connection = persistence::open_main_database(*database);
  ASSERT_TRUE(connection);
  auto statement = connection->prepare(
      "SELECT actor, action, target, outcome, details_json FROM audit_events WHERE action = 'admin.import.tolvane'");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value_or(false)) << "no import audit record";
  EXPECT_EQ(statement->column_text(0).value_or(""), "tolvane-import");
  EXPECT_EQ(statement->column_text(2).value_or(""), "users");
  EXPECT_EQ(statement->column_text(3).value_or(""), "applied");
  const auto text = statement->column_text(4).value_or("");
  EXPECT_FALSE(statement->step().value_or(true)) << "more than one import audit record";

  const auto details = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(details.is_object()) << text;
  std::vector<std::string> names;
  for (const auto& [name, value] : details.items()) names.push_back(name);
  const std::vector<std::string> expected{
      "backupFile",         "bansSha256",           "clearedLeechActivityLines", "configSha256",
      "deferredConfigKeys", "discardedUserModeStateBits", "discardedUserModeTokens", "duplicateBanLines",
      "enabledTwoByteUsernames", "expiredBanLines",   "importedBans",              "importedConfigKeys",
      "importedLinkedServers", "importedUsers",       "motdSha256",                "rejectedNameLines",
      "reservedNameLines",  "serversSha256",          "skippedLines",              "unusablePasswordLines",
      "usersLayout",        "usersSha256"};
  EXPECT_EQ(names, expected) << text;
  // Compact, members in byte order, as written.
  EXPECT_EQ(details.dump(), text);
  EXPECT_EQ(details["importedUsers"], 2);
  EXPECT_EQ(details["importedBans"], 1);
  EXPECT_EQ(details["importedLinkedServers"], 1);
  EXPECT_EQ(details["importedConfigKeys"], 1);
  EXPECT_EQ(details["usersLayout"], "tolvane");
  EXPECT_TRUE(details["motdSha256"].is_null());
  EXPECT_EQ(details["bansSha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(details["deferredConfigKeys"], nlohmann::json::array());
  EXPECT_TRUE(details["backupFile"].get<std::string>().starts_with("main-pre-import-")) << text;
}

}  // namespace
}  // namespace brellix::testing

// The built program's look at main.sqlite when it starts: a damaged, empty,
// foreign or otherwise unusable file is refused with one start-up failure
// line that names the cause and fitting advice, and is left as it was; a
// write-ahead log lost after an unclean stop is reported and recorded.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persistence/backup_generations.h"
#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRestore = "restore a backup generation as main.sqlite (see the README)";

// Inside `unshare -rm`: the data root $1 becomes read-only but for its lock
// file, which stays the writable file $3 (as where the folder alone lost
// its write permission); then the program $2 serves it.
constexpr std::string_view kReadOnlyScript = R"(set -e
mount --bind "$1" "$1"
mount -o remount,bind,ro "$1"
mount --bind "$3" "$1/.brellix.lock"
exec "$2" serve --data-root "$1" --admin-bind 127.0.0.1:0
)";

// Inside `unshare -rm`: a small tmpfs on $1 takes a copy of the data root
// $3 and is filled up; then the program $2 serves it.
constexpr std::string_view kFullDiskScript = R"(set -e
mount -t tmpfs -o size=4m tmpfs "$1"
cp -a "$3/." "$1/"
cat /dev/zero > "$1/filler" 2>/dev/null || true
exec "$2" serve --data-root "$1" --admin-bind 127.0.0.1:0
)";

class ServeStartChecksTest : public testing::ServeFixture {
 protected:
  using Ran = Ended;

  Ran run_to_end(const std::vector<std::string>& arguments, const std::string& name) {
    const auto log = logs_.path() / name;
    Ran ran;
    const int pid = run(arguments, log);
    if (pid > 0) ran.code = exit_within(pid, 30s);
    ran.err = testing::read_file(log);
    return ran;
  }
  Ran serve_to_end(const std::filesystem::path& root, const std::string& name) {
    return run_to_end({"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"}, name);
  }

  // A data root made by `init` with a few accounts, its main.sqlite
  // checkpointed whole (no side files).
  std::filesystem::path real_data_root(const std::string& name) {
    const auto root = dir_.path() / name;
    const Ran init = run_to_end({"init", "--data-dir", root.string()}, name + "-init.log");
    EXPECT_EQ(init.code, 0) << init.err;
    auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
    EXPECT_TRUE(database);
    if (!database) return root;
    for (const char* user : {"alder", "birch", "cedar"}) {
      EXPECT_TRUE(testing::register_test_account(*database, user, std::string(user) + "pass1", 1));
    }
    return root;
  }

  // Flips one bit of the page-type byte of the users table's root page.
  static void damage_users_root_page(const std::filesystem::path& file) {
    // Read as an immutable file, which leaves no side file behind.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(("file:" + file.string() + "?immutable=1").c_str(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    std::int64_t root_page = 0;
    std::int64_t page_size = 0;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = 'users'),"
                                 " (SELECT page_size FROM pragma_page_size())",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    root_page = sqlite3_column_int64(statement, 0);
    page_size = sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    ASSERT_GT(root_page, 1);
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff at = (root_page - 1) * page_size;
    bytes.seekg(at);
    char type = 0;
    bytes.read(&type, 1);
    ASSERT_TRUE(type == 0x0d || type == 0x05) << "not a table b-tree page: " << int(type);
    type = static_cast<char>(type ^ 0x01);
    bytes.seekp(at);
    bytes.write(&type, 1);
  }

  // Another program's database, written with the sqlite3 API in its
  // default journal mode.
  static void write_foreign_database(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"
                           "INSERT INTO notes (body) VALUES ('groceries'), ('dentist on friday');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  static std::string digest(const std::filesystem::path& file) {
    auto hex = persistence::backup_restore::sha256_file_hex(file);
    return hex ? *hex : "unreadable: " + hex.error().message();
  }

  // Why a mount namespace of the test's own cannot be made here; none when
  // one can.
  std::optional<std::string> no_mount_namespace() {
    const auto point = dir_.path() / "mount-probe";
    std::filesystem::create_directories(point);
    const Ran probe = command_to_end({"/usr/bin/env", "unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"",
                                  point.string()},
                                 "unshare.log");
    if (probe.code == 0) return std::nullopt;
    return "no mount namespace of its own (unshare -rm): " + probe.err;
  }

  // The one line of a refused start, parsed; a failure names what came.
  static ::testing::AssertionResult one_failure_line(const Ran& ran, nlohmann::json& line) {
    if (ran.code != 1) return ::testing::AssertionFailure() << "exit code " << ran.code << ":\n" << ran.err;
    if (std::count(ran.err.begin(), ran.err.end(), '\n') != 1 || !ran.err.ends_with("\n")) {
      return ::testing::AssertionFailure() << "not one line:\n" << ran.err;
    }
    line = nlohmann::json::parse(ran.err, nullptr, false);
    if (!line.is_object() || line.size() != 4) return ::testing::AssertionFailure() << "not the line:\n" << ran.err;
    return ::testing::AssertionSuccess();
  }
  // One start that must be refused: how its data root is made, and what the
  // refusal must say.
  struct RefusalCase {
    std::string name;
    // Makes the data root; answers the root and, when the row runs in a
    // namespace, the arguments that start it.
    std::function<std::filesystem::path(std::vector<std::string>&)> prepare;
    std::string source_prefix;
    std::string recovery;
    bool same_bytes;  // main.sqlite is a file that must stay as it was
    // Why the row cannot run here, when it cannot.
    std::function<std::optional<std::string>()> unavailable = [] { return std::optional<std::string>(); };
  };

  // Files that stand in place of the database, and a database gone from a
  // root that holds backups.
  std::vector<RefusalCase> file_cases() {
    return {
        {"malformed",
         [this](std::vector<std::string>&) {
           const auto root = real_data_root("malformed");
           damage_users_root_page(root / "main.sqlite");
           return root;
         },
         "main.sqlite is damaged: ", std::string(kRestore) + "; the damaged file was left as it is", true},
        {"empty",
         [this](std::vector<std::string>&) {
           const auto root = dir_.path() / "empty";
           std::filesystem::create_directories(root);
           testing::write_file(root / "main.sqlite", "");
           return root;
         },
         "main.sqlite is empty (0 bytes)",
         std::string(kRestore) + "; for a new data root, delete the empty file and retry",
         true},
        {"foreign",
         [this](std::vector<std::string>&) {
           const auto root = dir_.path() / "foreign";
           std::filesystem::create_directories(root);
           write_foreign_database(root / "main.sqlite");
           return root;
         },
         "main.sqlite is another program's database, not this server's",
         "give the data root that holds this server's main.sqlite, or move the other program's file out of this "
         "data root",
         true},
        {"text file",
         [this](std::vector<std::string>&) {
           const auto root = dir_.path() / "text";
           std::filesystem::create_directories(root);
           std::string text;
           for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of somebody's notes\n";
           testing::write_file(root / "main.sqlite", text);
           return root;
         },
         "main.sqlite is not an SQLite database: ", std::string(kRestore) + "; the file was left as it is", true},
        {"directory",
         [this](std::vector<std::string>&) {
           const auto root = dir_.path() / "directory";
           std::filesystem::create_directories(root / "main.sqlite");
           return root;
         },
         "main.sqlite is a directory, not a database file",
         "put the database file back in place of the directory, or " + std::string(kRestore), false},
        {"dangling link",
         [this](std::vector<std::string>&) {
           const auto root = dir_.path() / "dangling";
           std::filesystem::create_directories(root);
           std::filesystem::create_symlink(root / "moved-away.sqlite", root / "main.sqlite");
           return root;
         },
         "main.sqlite is a symbolic link to a missing file: ",
         "bring back the file the link points to or correct the link, or " + std::string(kRestore), false},
        {"backups without main.sqlite",
         [this](std::vector<std::string>&) {
           const auto root = real_data_root("moved");
           // A listed generation: the start sweeps one without its manifest away.
           const std::string name = "main-hourly-1700000000000000000.sqlite";
           std::filesystem::copy_file(root / "main.sqlite", root / "backups" / name);
           const auto manifest = persistence::backup_restore::verify_backup_file(root / "backups" / name, name);
           EXPECT_TRUE(manifest.has_value());
           if (manifest) {
             const auto bytes = persistence::backup_restore::write_backup_manifest(*manifest);
             EXPECT_TRUE(bytes.has_value());
             if (bytes) {
               testing::write_file(persistence::backup_restore::backup_manifest_path(root / "backups", name), *bytes);
             }
           }
           std::filesystem::rename(root / "main.sqlite", dir_.path() / "moved-aside.sqlite");
           return root;
         },
         "main.sqlite is missing from a data root that holds backups",
         std::string(kRestore) + ", or give an empty folder to start a new data root", false},
    };
  }

  // Data roots the server's user cannot write: each runs under `unshare` or
  // as another user, where this machine allows it.
  std::vector<RefusalCase> unwritable_cases(const std::optional<std::string>& no_namespace) {
    const auto program = program_.string();
    const auto needs_namespace = [no_namespace] { return no_namespace; };
    const auto needs_root = []() -> std::optional<std::string> {
      if (::geteuid() != 0) return "the test does not run as root, which may start the server as another user";
      if (!std::filesystem::exists("/usr/bin/setpriv")) return "no /usr/bin/setpriv";
      return std::nullopt;
    };
    return {
        {"read-only folder",
         [this, program](std::vector<std::string>& arguments) {
           const auto root = real_data_root("read-only");
           const auto lock = dir_.path() / "read-only.lock";
           testing::write_file(lock, "");
           testing::write_file(root / ".brellix.lock", "");
           arguments = {"/usr/bin/env", "unshare", "-rm", "sh", "-c", std::string(kReadOnlyScript), "sh",
                        root.string(), program, lock.string()};
           return root;
         },
         "data root is read-only: ", "make the data root writable (remount it read-write) and retry; do not move "
                                      "main.sqlite aside",
         true, needs_namespace},
        {"another user's data root",
         [this, program](std::vector<std::string>& arguments) {
           // Readable for the server's user, which may take the lock but not
           // write beside main.sqlite.
           const auto root = real_data_root("other-user");
           std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
           std::filesystem::permissions(root, std::filesystem::perms(0755));
           std::filesystem::permissions(root / ".brellix.lock", std::filesystem::perms(0666));
           arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "serve",
                        "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"};
           return root;
         },
         "permission denied: ",
         "give the server's user read and write access to the data root and its main.sqlite files and retry; do "
         "not move main.sqlite aside",
         true, needs_root},
        {"full disk",
         [this, program](std::vector<std::string>& arguments) {
           const auto source = real_data_root("full-source");
           const auto disk = dir_.path() / "full";
           std::filesystem::create_directories(disk);
           arguments = {"/usr/bin/env", "unshare", "-rm", "sh", "-c", std::string(kFullDiskScript), "sh",
                        disk.string(), program, source.string()};
           return disk;
         },
         "disk is full: ", "free space on the disk that holds the data root and retry; do not move main.sqlite aside",
         false, needs_namespace},
    };
  }

  // Makes the row's data root, starts the server on it and checks the one
  // failure line; a fatal failure while the root is made ends the row.
  void expect_refused(const RefusalCase& row) {
    if (const auto why = row.unavailable()) {
      std::cout << "[ SKIPPED ROW ] " << row.name << ": " << *why << "\n";
      return;
    }
    std::vector<std::string> arguments;
    const auto root = row.prepare(arguments);
    if (HasFatalFailure()) return;
    const auto file = root / "main.sqlite";
    const std::string before = row.same_bytes ? digest(file) : std::string();
    const Ran ran =
        arguments.empty() ? serve_to_end(root, row.name + ".log") : command_to_end(arguments, row.name + ".log");
    nlohmann::json line;
    const auto refused = one_failure_line(ran, line);
    EXPECT_TRUE(refused);
    if (!refused) return;
    EXPECT_EQ(line.value("stage", ""), "open-main-database") << ran.err;
    EXPECT_EQ(line.value("path", ""), file.string()) << ran.err;
    EXPECT_TRUE(line.value("source", "").starts_with(row.source_prefix)) << ran.err;
    EXPECT_EQ(line.value("recovery", ""), row.recovery) << ran.err;
    if (row.same_bytes) {
      EXPECT_EQ(digest(file), before);
      // Nothing was created beside it either.
      EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
      EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
    }
  }

  // The data roots that are not refused: a new folder, and an empty one
  // with only a lock file in it, get their database.
  void expect_new_roots_accepted() {
    for (const std::string name : {"new-root", "locked-only"}) {
      const auto root = dir_.path() / name;
      if (name == "locked-only") {
        std::filesystem::create_directories(root);
        testing::write_file(root / ".brellix.lock", "");
      }
      const Ran init = run_to_end({"init", "--data-dir", root.string()}, name + ".log");
      EXPECT_EQ(init.code, 0) << init.err;
      EXPECT_EQ(init.err, "");
      EXPECT_TRUE(persistence::read_schema_version(root / "main.sqlite")) << name;
    }
  }
};

// The causes of a refused main.sqlite, each with its advice; for the files
// that stand in place of the database, the file is left byte for byte.
TEST_F(ServeStartChecksTest, AnUnusableMainDatabaseIsRefusedWithItsCauseAndFittingAdvice) {
  const std::optional<std::string> no_namespace = no_mount_namespace();
  std::vector<RefusalCase> cases = file_cases();
  for (auto& row : unwritable_cases(no_namespace)) cases.push_back(std::move(row));
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(expect_refused(row));
  }
  expect_new_roots_accepted();
}

// After kill -9 with its log deleted and its -shm kept, the next start says
// so in one line and records it in the operation log, and serves.
TEST_F(ServeStartChecksTest, AWriteAheadLogLostAfterAnUncleanStopIsReportedAndRecorded) {
  prepare_data_root(
      [](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  const auto file = root_ / "main.sqlite";
  const auto first_log = logs_.path() / "first.log";
  const int first = serve(first_log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(first_log);
  {
    testing::ServeClient boss(port_);
    ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
    for (int i = 0; i < 20; ++i) {
      const std::string nick = "acked" + std::to_string(i);
      ASSERT_TRUE(testing::registered(boss, nick + " " + nick + "pass1")) << testing::read_file(first_log);
    }
  }
  ::kill(first, SIGKILL);
  EXPECT_EQ(testing::wait_exit(first), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(file.string() + "-shm"));
  // The acknowledged accounts are in the log, not yet in the file.
  ASSERT_GT(std::filesystem::file_size(file.string() + "-wal"), 0u);
  ASSERT_TRUE(std::filesystem::remove(file.string() + "-wal"));

  const auto second_log = logs_.path() / "second.log";
  log_ = second_log;
  const int second = serve(second_log);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(second_log);
  const std::string expected = "BRELLIX_MAIN_WAL_MISSING wal=" + file.string() + "-wal shm=" + file.string() +
                               "-shm error=the write-ahead log is missing after an unclean stop; changes committed "
                               "after the last checkpoint are lost\n";
  const std::string lines = testing::read_file(second_log);
  const auto at = lines.find("BRELLIX_MAIN_WAL_MISSING");
  ASSERT_NE(at, std::string::npos) << lines;
  EXPECT_EQ(lines.substr(at, expected.size()), expected);
  EXPECT_EQ(lines.find("BRELLIX_MAIN_WAL_MISSING", at + 1), std::string::npos) << lines;

  std::optional<nlohmann::json> record;
  (void)brellix::testing::wait_until(
      [&] {
        const std::string operations = testing::read_file(root_ / "logs" / "operations.jsonl");
        std::size_t start = 0;
        while (start < operations.size()) {
          const auto end = std::min(operations.find('\n', start), operations.size());
          auto parsed = nlohmann::json::parse(operations.substr(start, end - start), nullptr, false);
          if (parsed.is_object() && parsed.value("messageKey", "") == "system.database_wal_missing") record = parsed;
          start = end + 1;
        }
        return record.has_value();
      },
      brellix::testing::kDefaultWaitBound, 100ms);
  ASSERT_TRUE(record) << testing::read_file(root_ / "logs" / "operations.jsonl");
  EXPECT_EQ(record->value("category", ""), "system");
  EXPECT_EQ(record->value("level", ""), "error");
  EXPECT_EQ(record->value("walFile", ""), "main.sqlite-wal");
  stop_server(second);

  // A clean stop leaves no -shm behind: the start after it says nothing.
  const auto third_log = logs_.path() / "third.log";
  log_ = third_log;
  const int third = serve(third_log);
  ASSERT_GT(third, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(third_log);
  stop_server(third);
  EXPECT_EQ(testing::read_file(third_log).find("BRELLIX_MAIN_WAL_MISSING"), std::string::npos);
}

}  // namespace
}  // namespace brellix::entry

// The built server against a data root that fails under it: a main.sqlite
// taken away while it runs stays away and the next start is refused (as is
// one that finds an empty database where backups show there was one); a
// staged restore that meets a full disk at the next start stays staged and
// the start is refused with the full disk's line; a data root remounted
// read-only keeps logging registered users in; a start on a read-only mount
// says to remount it; a staged restore refused at a start names its file
// and what to do.
// The file-system cases run in a mount namespace of their own (`unshare
// -rm`) and skip themselves, with the reason, where none can be made.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/backup_generations.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using namespace std::chrono_literals;
using admin::testing::ask;
using Client = testing::ServeClient;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kMissing = "main.sqlite is missing from a data root that holds backups";
constexpr std::string_view kReadOnlyRecovery =
    "make the data root writable (remount it read-write) and retry; do not move main.sqlite aside";

// Inside `unshare -rm`: a tmpfs of 16 MiB on $1 takes a copy of the data
// root $3 and is filled up; the program $2 starts on it (its standard error
// to $4/full.log, its exit code to $4/full.code); then the data root as the
// start left it is copied to $4/after, the way the operator would find it.
constexpr std::string_view kFullDiskScript = R"(set -e
mount -t tmpfs -o size=16m tmpfs "$1"
cp -a "$3/." "$1/"
cat /dev/zero > "$1/filler" 2>/dev/null || true
set +e
timeout 30 "$2" serve --data-root "$1" --admin-bind 127.0.0.1:0 2> "$4/full.log"
echo $? > "$4/full.code"
rm -f "$1/filler"
cp -a "$1/." "$4/after/"
)";

// Inside `unshare -m` (as root): the ext4 image $5, mounted on $1 with
// errors=remount-ro, takes a copy of the data root $6; the program $2
// serves it (administration on port $4, standard error to $3/serve.log)
// until $3/read-only appears, when an error of the file system is raised,
// which turns it read-only the way a failing disk does; $3/remounted says
// it is done.
constexpr std::string_view kTurnsReadOnlyScript = R"sh(set -e
mount -o loop,errors=remount-ro "$5" "$1"
cp -a "$6/." "$1/"
device=$(basename "$(findmnt -n -o SOURCE "$1")")
"$2" serve --data-root "$1" --admin-bind "127.0.0.1:$4" --shutdown-path /stop 2> "$3/serve.log" &
server=$!
while [ ! -e "$3/read-only" ]; do
  kill -0 "$server" 2>/dev/null || exit 9
  sleep 0.05
done
echo 1 > "/sys/fs/ext4/$device/trigger_fs_error"
findmnt -n -o OPTIONS "$1" > "$3/options"
mv "$3/options" "$3/remounted"
wait "$server"
)sh";

// Inside `unshare -rm`: the whole data root $1 is read-only, its lock file
// too; the program $2 starts on it.
constexpr std::string_view kReadOnlyMountScript = R"(set -e
mount --bind "$1" "$1"
mount -o remount,bind,ro "$1"
exec "$2" serve --data-root "$1" --admin-bind 127.0.0.1:0
)";

class ServeDataRootFaultsTest : public testing::ServeFixture {
 protected:
  using Ran = Ended;

  Ran spawn_to_end(const std::vector<std::string>& argv, const std::string& name) {
    return command_to_end(argv, name, 60s);
  }
  Ran serve_to_end(const fs::path& root, const std::string& name) {
    return spawn_to_end({program_.string(), "serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                        name);
  }
  std::vector<std::string> in_namespace(std::string_view script, std::vector<std::string> arguments) {
    std::vector<std::string> argv{"/usr/bin/env", "unshare", "-rm", "sh", "-c", std::string(script), "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }
  // Why a mount namespace of the test's own cannot be made; none when it can.
  std::optional<std::string> no_mount_namespace() {
    const auto point = dir_.path() / "mount-probe";
    fs::create_directories(point);
    const Ran probe =
        spawn_to_end({"/usr/bin/env", "unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs \"$0\"", point.string()},
                     "unshare.log");
    if (probe.code == 0) return std::nullopt;
    return "no mount namespace of its own (unshare -rm): " + probe.err;
  }

  // The one start-up failure line of a refused start, parsed.
  static ::testing::AssertionResult one_failure_line(const Ran& ran, Json& line) {
    if (ran.code != 1) return ::testing::AssertionFailure() << "exit code " << ran.code << ":\n" << ran.err;
    if (std::count(ran.err.begin(), ran.err.end(), '\n') != 1) {
      return ::testing::AssertionFailure() << "not one line:\n" << ran.err;
    }
    line = Json::parse(ran.err, nullptr, false);
    if (!line.is_object()) return ::testing::AssertionFailure() << "not the line:\n" << ran.err;
    return ::testing::AssertionSuccess();
  }

  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, headers, std::move(body));
  }
  void stop_by_route(int server) {
    EXPECT_EQ(call("POST", "/stop").status, 204u) << server_log();
    EXPECT_EQ(testing::wait_exit(server), 0) << server_log();
  }
  // An Elite's registration over the running server; whether it was kept.
  bool register_user(std::string_view nick) {
    Client boss(port_);
    if (!logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7")) return false;
    return testing::registered(boss, std::string(nick) + " " + std::string(nick) + "pass1");
  }
  static std::int64_t users_named(const fs::path& database, std::string_view name) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(("file:" + database.string() + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = "SELECT count(*) FROM users WHERE username = '" + std::string(name) + "'";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  }
  static std::string digest(const fs::path& file) {
    auto hex = persistence::backup_restore::sha256_file_hex(file);
    return hex ? *hex : "unreadable: " + hex.error().message();
  }

  std::uint16_t admin_port_ = testing::free_loopback_port();
};

// A main.sqlite removed (with its side files) under the running server is
// not made again by the server's own connections: the write of that moment
// is answered as failed, the stop leaves no file, and the next start is
// refused like any start without main.sqlite in a data root with backups.
// A database without any object standing in its place is refused the same.
TEST_F(ServeDataRootFaultsTest, AMainDatabaseRemovedWhileServingDoesNotComeBackEmpty) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  const fs::path main = root_ / "main.sqlite";
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  ASSERT_EQ(call("POST", "/api/v1/admin/backup/run").status, 200u) << server_log();
  for (const auto& file : persistence::backup_restore::sqlite_side_file_paths(main)) fs::remove(file);

  const auto ban = call("POST", "/api/v1/admin/bans", R"({"username":"ghost","reason":"gone"})");
  EXPECT_NE(ban.status, 201u) << ban.body;
  EXPECT_FALSE(fs::exists(main));
  stop_by_route(server);
  EXPECT_FALSE(fs::exists(main)) << "main.sqlite came back: " << fs::file_size(main) << " bytes";

  Json line;
  const Ran refused = serve_to_end(root_, "after-removal.log");
  ASSERT_TRUE(one_failure_line(refused, line));
  EXPECT_EQ(line.value("stage", ""), "open-main-database");
  EXPECT_EQ(line.value("source", ""), kMissing);
  EXPECT_FALSE(fs::exists(main));

  // An empty database (4,096 bytes, no table), as a connection of an older
  // build left: refused alike, and left as it is.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(main.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = WAL; VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_GT(fs::file_size(main), 0u);
  const std::string before = digest(main);
  const Ran empty = serve_to_end(root_, "empty-database.log");
  ASSERT_TRUE(one_failure_line(empty, line));
  EXPECT_EQ(line.value("stage", ""), "open-main-database");
  EXPECT_EQ(line.value("source", ""), kMissing);
  EXPECT_EQ(digest(main), before);
}

// A staged restore whose start meets a full disk: the start is refused with
// the full disk's line, the staged copy is still staged byte for byte, the
// old database is in place with everything it held; with the space back,
// the next start applies the restore.
TEST_F(ServeDataRootFaultsTest, AStagedRestoreThatMeetsAFullDiskStaysStaged) {
  if (auto missing = no_mount_namespace()) GTEST_SKIP() << *missing;
  prepare_data_root();
  if (HasFatalFailure()) return;
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  const auto backup = call("POST", "/api/v1/admin/backup/run");
  ASSERT_EQ(backup.status, 200u) << server_log();
  const std::string generation = Json::parse(backup.body)["generations"][0]["fileName"];
  ASSERT_TRUE(register_user("later")) << server_log();
  const auto staged = call("POST", "/api/v1/admin/restore/generation", R"({"fileName":")" + generation + R"("})");
  ASSERT_EQ(staged.status, 200u) << staged.body;
  stop_by_route(server);
  const fs::path pending = persistence::backup_restore::pending_restore_path(root_);
  const std::string staged_digest = digest(pending);
  ASSERT_EQ(users_named(root_ / "main.sqlite", "later"), 1);

  const fs::path disk = dir_.path() / "disk";
  const fs::path out = dir_.path() / "out";
  fs::create_directories(disk);
  fs::create_directories(out / "after");
  const Ran ran = spawn_to_end(in_namespace(kFullDiskScript, {disk.string(), program_.string(), root_.string(),
                                                              out.string()}),
                               "full-disk.log");
  ASSERT_EQ(ran.code, 0) << ran.err;
  const Ran full{std::stoi(testing::read_file(out / "full.code")), testing::read_file(out / "full.log")};
  Json line;
  ASSERT_TRUE(one_failure_line(full, line));
  EXPECT_EQ(line.value("stage", ""), "open-main-database") << full.err;
  EXPECT_TRUE(line.value("source", "").starts_with("disk is full")) << full.err;
  EXPECT_EQ(line.value("recovery", ""),
            "free space on the disk that holds the data root and retry; do not move main.sqlite aside");

  const fs::path after = out / "after";
  EXPECT_EQ(digest(persistence::backup_restore::pending_restore_path(after)), staged_digest);
  EXPECT_EQ(persistence::backup_restore::existing_database_files(persistence::backup_restore::pending_restore_path(after))->size(), 1u);
  EXPECT_FALSE(fs::exists(after / "state" / "main-before-restore.sqlite"));
  EXPECT_EQ(users_named(after / "main.sqlite", "later"), 1);

  const fs::path freed = dir_.path() / "freed";
  fs::copy(after, freed, fs::copy_options::recursive);
  root_ = freed;
  const int applied = serve_admin(admin_port_, logs_.path() / "applied.log");
  ASSERT_GT(applied, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  stop_by_route(applied);
  EXPECT_NE(server_log().find("BRELLIX_MAIN_RESTORE_APPLIED restart_generation=new"), std::string::npos)
      << server_log();
  EXPECT_EQ(users_named(root_ / "main.sqlite", "later"), 0);
  EXPECT_FALSE(fs::exists(persistence::backup_restore::pending_restore_path(root_)));
}

// A data root whose file system turns read-only under the running server
// (an error of the file system, as a failing disk raises): a registered
// user still logs in (the login looks for a reissued password with a read
// and takes no write lock), and the administration's writes are answered
// as failed.
TEST_F(ServeDataRootFaultsTest, RegisteredUsersStillLogInOnADataRootTurnedReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "an ext4 file system on a loop device needs root";
  if (!fs::exists("/usr/sbin/mkfs.ext4") || !fs::exists("/sys/fs/ext4")) GTEST_SKIP() << "no ext4 here";
  const fs::path image = dir_.path() / "ext4.img";
  {
    const Ran made = spawn_to_end({"/usr/bin/env", "sh", "-c", "truncate -s 64M \"$0\" && mkfs.ext4 -q -F \"$0\"",
                                   image.string()},
                                  "mkfs.log");
    if (made.code != 0) GTEST_SKIP() << "mkfs.ext4 failed: " << made.err;
    const fs::path probe = dir_.path() / "probe";
    fs::create_directories(probe);
    const Ran mounted = spawn_to_end(
        {"/usr/bin/env", "unshare", "-m", "sh", "-c", "mount -o loop \"$0\" \"$1\"", image.string(), probe.string()},
        "loop-probe.log");
    if (mounted.code != 0) GTEST_SKIP() << "no loop mount in a mount namespace: " << mounted.err;
  }
  prepare_data_root();
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(testing::register_test_account(*database, "carol", "carolpass1", 1));
  }
  const fs::path control = dir_.path() / "control";
  const fs::path disk = dir_.path() / "disk";
  fs::create_directories(control);
  fs::create_directories(disk);
  log_ = control / "serve.log";
  const int script_log =
      ::open((logs_.path() / "namespace.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> argv{"/usr/bin/env", "unshare", "-m", "sh", "-c", std::string(kTurnsReadOnlyScript), "sh",
                                disk.string(), program_.string(), control.string(), std::to_string(admin_port_),
                                image.string(), root_.string()};
  auto spawned = platform::spawn_child(argv, script_log);
  ::close(script_log);
  ASSERT_TRUE(spawned);
  children_.push_back(*spawned);
  // The server is the script's child: a failed step stops it by its route,
  // since killing the script would leave it running.
  struct StopOnExit {
    std::function<void()> stop;
    ~StopOnExit() { stop(); }
  } stop_on_exit{[this] { (void)call("POST", "/stop"); }};
  ASSERT_TRUE(wait_accepting()) << server_log() << testing::read_file(logs_.path() / "namespace.log");
  {
    Client carol(port_);
    ASSERT_TRUE(logged_in(carol, "carol carolpass1 6700 \"e2e-client 1.0\" 3"));
  }
  testing::write_file(control / "read-only", "");
  ASSERT_TRUE(brellix::testing::wait_until([&] { return fs::exists(control / "remounted"); }))
      << server_log() << testing::read_file(logs_.path() / "namespace.log");
  // The kernel marks the mount "ro", or, since 6.x, "emergency_ro".
  const std::string options = testing::read_file(control / "remounted");
  ASSERT_TRUE(options.starts_with("ro,") || options.find("emergency_ro") != std::string::npos) << options;

  Client carol(port_);
  ::testing::AssertionResult in = ::testing::AssertionFailure() << "the connection ended without a frame";
  try {
    in = logged_in(carol, "carol carolpass1 6701 \"e2e-client 1.0\" 3");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(in) << server_log();
  EXPECT_EQ(server_log().find("BRELLIX_LOGIN_ABORTED"), std::string::npos) << server_log();
  const auto ban = call("POST", "/api/v1/admin/bans", R"({"username":"ghost","reason":"read-only"})");
  EXPECT_NE(ban.status, 201u) << ban.body;

}

// A start on a read-only mount, where even the lock file cannot be opened,
// gives the read-only data root's advice, not the other process's.
TEST_F(ServeDataRootFaultsTest, AStartOnAReadOnlyMountSaysToRemountIt) {
  if (auto missing = no_mount_namespace()) GTEST_SKIP() << *missing;
  prepare_data_root();
  if (HasFatalFailure()) return;
  const Ran ran = spawn_to_end(in_namespace(kReadOnlyMountScript, {root_.string(), program_.string()}), "ro.log");
  Json line;
  ASSERT_TRUE(one_failure_line(ran, line));
  EXPECT_EQ(line.value("stage", ""), "acquire-data-root-lock") << ran.err;
  EXPECT_EQ(line.value("recovery", ""), kReadOnlyRecovery) << ran.err;
}

// A staged copy refused before the swap stays staged: each start says so
// with the file's path and what to do, and serves the database it has.
TEST_F(ServeDataRootFaultsTest, ARefusedStagedRestoreNamesItsFileAtEveryStart) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  const fs::path pending = persistence::backup_restore::pending_restore_path(root_);
  fs::create_directories(pending.parent_path());
  fs::copy_file(root_ / "main.sqlite", pending);
  testing::write_file(fs::path(pending.string() + "-shm"), "");  // not standalone
  const std::string expected = "BRELLIX_MAIN_RESTORE_PENDING file=" + pending.string() +
                               " recovery=it is refused at every start while main.sqlite is used as it is; stage "
                               "another restore to replace it, or move the file (with any -wal and -shm beside it) "
                               "out of the state folder to drop it\n";
  for (int start = 0; start < 2; ++start) {
    const int server = serve_admin(admin_port_, logs_.path() / ("start" + std::to_string(start) + ".log"));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(wait_accepting()) << server_log();
    stop_by_route(server);
    const std::string lines = server_log();
    EXPECT_NE(lines.find("BRELLIX_MAIN_RESTORE_DEGRADED error=pending restore is not a standalone SQLite database\n"
                         + expected),
              std::string::npos)
        << lines;
    EXPECT_TRUE(fs::exists(pending));
  }
}

}  // namespace
}  // namespace brellix::entry

// Backups of the built program while the administration API keeps writing:
// a manual backup under 200 writes a second answers within 10 s and
// restores to a database that holds every write acknowledged before it
// began; and a loop of kill -9 under mixed writes, each cycle with a backup,
// keeps every acknowledged write, completes the backup in every cycle and
// leaves the backups folder with nothing but listed generations.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "persistence/backup_generations.h"
#include "persistence/main_database.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_fixture.h"
#include "testkit/sanitizer.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// About `rows` KB of audit rows in main.sqlite, so that copying it takes
// many pages.
void pad_database(const fs::path& database, int rows) {
  auto connection = persistence::open_main_database_file(database);
  ASSERT_TRUE(connection);
  auto padded = connection->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
      ") INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'pad', 'pad', 'pad', 'success', "
      "json_object('pad', printf('%.1000c', 'x')) FROM n");
  ASSERT_TRUE(padded) << padded.error().description();
}

// The names a query's first column gives, from a database file.
std::set<std::string> names_in(const fs::path& database, const std::string& sql) {
  std::set<std::string> names;
  auto connection = persistence::open_main_database_file(database);
  EXPECT_TRUE(connection);
  if (!connection) return names;
  auto statement = connection->prepare(sql);
  EXPECT_TRUE(statement);
  if (!statement) return names;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    auto text = statement->column_text(0);
    if (text) names.insert(*text);
  }
  return names;
}

// Posts one kind of write to the administration API from a thread of its
// own, `per_second` a second, and keeps the names of those answered 201.
class ApiWriter {
 public:
  enum class Kind { Ban, Account };

  ApiWriter(std::uint16_t admin_port, std::string prefix, int per_second, Kind kind)
      : thread_([=, this] { run(admin_port, prefix, per_second, kind); }) {}
  ~ApiWriter() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> acknowledged() const {
    std::lock_guard lock(mutex_);
    return acknowledged_;
  }
  int sent() const { return sent_; }

 private:
  void run(std::uint16_t port, const std::string& prefix, int per_second, Kind kind) {
    const std::string headers =
        "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: application/json\r\n";
    const auto interval = std::chrono::microseconds(1'000'000 / per_second);
    auto next = Clock::now();
    for (int i = 0; !stopping_; ++i) {
      const std::string name = prefix + std::to_string(i);
      admin::testing::Answer answer;
      if (kind == Kind::Ban) {
        answer = ask(port, "POST", "/api/v1/admin/bans", headers, R"({"username":")" + name + R"(","reason":"load"})");
      } else {
        answer = ask(port, "POST", "/api/v1/admin/users/registered", headers,
                     R"({"username":")" + name + R"(","password":"loadpass1","level":1})");
      }
      ++sent_;
      if (answer.status == 201) {
        std::lock_guard lock(mutex_);
        acknowledged_.push_back(name);
      }
      next += interval;
      const auto now = Clock::now();
      if (next > now) {
        std::this_thread::sleep_until(next);
      } else if (answer.status == 0) {
        // The server is gone or not up yet; no burst of retries. Real time
        // on purpose: the writer's own pace (`interval`).
        std::this_thread::sleep_for(interval);
        next = Clock::now();
      }
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> acknowledged_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class ServeBackupLoadTest : public ServeFixture {
 protected:
  admin::testing::Answer call(std::string_view method, std::string_view path, std::string body = {}) {
    std::string headers = "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return ask(admin_port_, method, path, headers, std::move(body));
  }
  void stop_by_route(int server) {
    EXPECT_EQ(call("POST", "/stop").status, 204u);
    EXPECT_EQ(wait_exit(server), 0) << server_log();
  }

  std::uint16_t admin_port_ = free_loopback_port();
};

TEST_F(ServeBackupLoadTest, ManualBackupUnderSteadyWritesAnswersAndRestoresWhatCameBefore) {
  prepare_data_root();
  pad_database(root_ / "main.sqlite", 6000);
  const int server = serve_admin(admin_port_, logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // Four writers of 50 bans a second each.
  const auto writing_since = Clock::now();
  std::vector<std::unique_ptr<ApiWriter>> writers;
  for (int w = 0; w < 4; ++w) {
    writers.push_back(std::make_unique<ApiWriter>(admin_port_, "load" + std::to_string(w) + "x", 50,
                                                  ApiWriter::Kind::Ban));
  }
  // The backup starts once every writer is under way: some acknowledged
  // bans each (a fifth of its second's rate) for the generation to hold.
  constexpr std::size_t kAcknowledgedEach = 10;
  ASSERT_TRUE(wait_until([&writers] {
    return std::ranges::all_of(writers, [](const auto& writer) { return writer->acknowledged().size() >= kAcknowledgedEach; });
  })) << server_log();
  std::vector<std::string> before;
  for (const auto& writer : writers) {
    const auto acknowledged = writer->acknowledged();
    before.insert(before.end(), acknowledged.begin(), acknowledged.end());
  }
  ASSERT_FALSE(before.empty()) << server_log();

  const auto started = Clock::now();
  auto backup = call("POST", "/api/v1/admin/backup/run");  // gives up after 10 s
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const auto writing = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writing_since);
  int sent = 0;
  for (const auto& writer : writers) sent += writer->sent();
  for (const auto& writer : writers) writer->stop();
  std::cout << "backup under load answered in " << took.count() << " ms; " << sent << " bans sent in "
            << writing.count() << " ms, " << before.size() << " acknowledged before the backup\n";
  ASSERT_EQ(backup.status, 200u) << "no answer within 10 s: " << backup.body;
  EXPECT_LT(took, std::chrono::seconds(10));
  const std::string generation = Json::parse(backup.body)["generations"][0]["fileName"];

  // The generation holds every ban acknowledged before the backup began.
  const auto in_generation =
      names_in(root_ / "backups" / generation, "SELECT username FROM ban_entries WHERE username IS NOT NULL");
  for (const auto& name : before) EXPECT_TRUE(in_generation.contains(name)) << name;

  // Restored and started on, the database holds them too.
  auto staged = call("POST", "/api/v1/admin/restore/generation", R"({"fileName":")" + generation + R"("})");
  ASSERT_EQ(staged.status, 200u) << staged.body << server_log();
  stop_by_route(server);
  const int restored = serve_admin(admin_port_, logs_.path() / "restored.log");
  ASSERT_GT(restored, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  stop_by_route(restored);
  EXPECT_NE(server_log().find("BRELLIX_MAIN_RESTORE_APPLIED"), std::string::npos) << server_log();
  const auto in_main = names_in(root_ / "main.sqlite", "SELECT username FROM ban_entries WHERE username IS NOT NULL");
  for (const auto& name : before) EXPECT_TRUE(in_main.contains(name)) << name;
}

TEST_F(ServeBackupLoadTest, KillLoopUnderMixedWritesKeepsAcknowledgedWritesAndCompletesBackups) {
  prepare_data_root();
  pad_database(root_ / "main.sqlite", 2000);
  constexpr int kCycles = 20;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::mt19937 random(20260101);
  std::vector<std::string> bans;
  std::vector<std::string> accounts;
  int cycles = 0;
  int completed_backups = 0;
  for (; cycles < kCycles && Clock::now() < deadline; ++cycles) {
    SCOPED_TRACE("cycle " + std::to_string(cycles));
    const int server = serve_admin(admin_port_, logs_.path() / ("cycle" + std::to_string(cycles) + ".log"));
    ASSERT_GT(server, 0);
    ASSERT_TRUE(wait_accepting()) << server_log();
    const std::string tag = "c" + std::to_string(cycles);
    ApiWriter ban_writer(admin_port_, tag + "b", 100, ApiWriter::Kind::Ban);
    ApiWriter account_writer(admin_port_, tag + "a", 10, ApiWriter::Kind::Account);
    // Real time on purpose: the writers run for a while (200 to 500 ms)
    // before the backup, so that it copies a database being written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 300));

    // The cycle's backup completes while the writers go on.
    auto backup = call("POST", "/api/v1/admin/backup/run");
    EXPECT_EQ(backup.status, 200u) << backup.body << server_log();
    if (backup.status == 200u) ++completed_backups;

    // A second backup, killed at some moment of its run.
    std::thread killed_backup([this] { (void)call("POST", "/api/v1/admin/backup/run"); });
    // Real time on purpose: the kill lands at some moment of the backup's
    // run (0 to 120 ms in), the case itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 120));
    ::kill(server, SIGKILL);
    EXPECT_EQ(wait_exit(server), 128 + SIGKILL);
    killed_backup.join();
    ban_writer.stop();
    account_writer.stop();
    const auto acknowledged_bans = ban_writer.acknowledged();
    const auto acknowledged_accounts = account_writer.acknowledged();
    bans.insert(bans.end(), acknowledged_bans.begin(), acknowledged_bans.end());
    accounts.insert(accounts.end(), acknowledged_accounts.begin(), acknowledged_accounts.end());
  }
  EXPECT_EQ(cycles, kCycles) << "the loop ran out of time";
  EXPECT_EQ(completed_backups, cycles);
  // The writers keep up about twenty bans a cycle in a normal build; a
  // sanitizer build writes fewer in the same time.
  EXPECT_GT(bans.size(), static_cast<std::size_t>(cycles) * 20 / kSanitizerSlowdown);
  EXPECT_FALSE(accounts.empty());

  // A clean start and stop: what the kills left in the backups folder is
  // swept, and nothing but listed generations with their manifests stays.
  const int last = serve_admin(admin_port_, logs_.path() / "last.log");
  ASSERT_GT(last, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  stop_by_route(last);
  std::size_t swept = 0;
  for (const auto& entry : fs::directory_iterator(logs_.path())) {
    const std::string text = read_file(entry.path());
    for (auto at = text.find("BRELLIX_BACKUP_LEFTOVER_REMOVED"); at != std::string::npos;
         at = text.find("BRELLIX_BACKUP_LEFTOVER_REMOVED", at + 1)) {
      ++swept;
    }
  }
  std::cout << cycles << " cycles, " << completed_backups << " backups completed, " << bans.size() << " bans and "
            << accounts.size() << " accounts acknowledged, " << swept << " leftover files swept\n";
  auto listed = persistence::backup_restore::list_backup_generations(root_ / "backups");
  ASSERT_TRUE(listed);
  EXPECT_GE(listed->size(), static_cast<std::size_t>(completed_backups));
  std::set<std::string> expected;
  for (const auto& manifest : *listed) {
    expected.insert(manifest.database_file);
    expected.insert(manifest.database_file + ".json");
  }
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(root_ / "backups")) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);

  // Every acknowledged write is in main.sqlite.
  const auto stored_bans = names_in(root_ / "main.sqlite", "SELECT username FROM ban_entries WHERE username IS NOT NULL");
  for (const auto& name : bans) EXPECT_TRUE(stored_bans.contains(name)) << "ban " << name;
  const auto stored_accounts = names_in(root_ / "main.sqlite", "SELECT username FROM users");
  for (const auto& name : accounts) EXPECT_TRUE(stored_accounts.contains(name)) << "account " << name;
}

}  // namespace
}  // namespace brellix::testing

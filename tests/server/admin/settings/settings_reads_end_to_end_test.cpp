// Reading the settings of the built program writes nothing: a GET of any
// settings page needs no write lock, so it answers while another connection
// holds one, and leaves `main.sqlite` as it found it, seen from a second
// connection through the file's change counter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "persistence/main_database.h"
#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

class ServeSettingsReadsTest : public ServeSettingsFixture {};

// The number SQLite moves whenever another connection commits a change.
std::int64_t data_version(persistence::Connection& connection) {
  auto version = persistence::query_int64(connection, "PRAGMA data_version");
  EXPECT_TRUE(version);
  return version.value_or(-1);
}

TEST_F(ServeSettingsReadsTest, ASettingsReadLeavesTheDatabaseUntouched) {
  ASSERT_GT(serve_fresh_root(), 0);
  if (HasFailure()) return;
  auto watcher = persistence::open_main_database_file(root_ / "main.sqlite");
  ASSERT_TRUE(watcher);
  const std::string_view pages[] = {
      "admin-access",   "announcement",      "backup",         "ban",
      "channel",        "client-blocklist",  "consent",        "console",
      "extended-report", "filename-blocklist", "generated-password", "leech-history",
      "level-names",    "listener",          "local2global",   "logging",
      "login",          "login-notice",      "minimum-share",  "motd",
      "msgserv",        "password-rules",    "points",         "private-message",
      "protocol-language", "redirect",       "search",         "server-name",
      "share-limits",   "smtp",              "startup-browser", "tolvane-compat",
      "transfer-request-limit", "update-check", "upnp",          "user-id-blacklist",
      "zozi-diz-tls",
  };
  // A writer of another connection holds the write lock: every read still
  // answers at once. A task of the server that writes meanwhile waits for
  // the lock on a worker the read may then queue behind, now and then; a
  // read that needs the lock itself waits every time.
  for (const auto page : pages) {
    const std::string path = "/api/v1/admin/settings/" + std::string(page);
    bool answered_at_once = false;
    for (int attempt = 0; attempt < 3 && !answered_at_once; ++attempt) {
      ASSERT_TRUE(watcher->execute_batch("BEGIN IMMEDIATE"));
      const auto started = std::chrono::steady_clock::now();
      const auto answer = admin::testing::ask(admin_port_, "GET", path);
      const auto waited = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(watcher->execute_batch("COMMIT"));
      ASSERT_EQ(answer.status, 200u) << path << " " << answer.body;
      answered_at_once = waited < std::chrono::seconds(2);
    }
    EXPECT_TRUE(answered_at_once) << path << " waited for the write lock";
    if (HasFailure()) return;  // each further page would wait out the busy limit too
  }
  for (const auto page : pages) {
    const std::string path = "/api/v1/admin/settings/" + std::string(page);
    // A background task of the server may commit in the same instant; a
    // read that writes does so every time.
    bool untouched = false;
    for (int attempt = 0; attempt < 3 && !untouched; ++attempt) {
      const auto before = data_version(*watcher);
      const auto answer = admin::testing::ask(admin_port_, "GET", path);
      ASSERT_EQ(answer.status, 200u) << path << " " << answer.body;
      untouched = data_version(*watcher) == before;
    }
    EXPECT_TRUE(untouched) << path << " wrote to the database";
  }
}

}  // namespace
}  // namespace brellix::testing

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup_fixture.h"
#include "persistence/backup_routes.h"
#include "persistence/staged_restore.h"

namespace brellix::persistence::backup_restore {
namespace {

using testing::count_on;
using testing::DataRootTest;
using testing::read_file;
namespace fs = std::filesystem;

// The first header of that name in a response, ASCII case ignored.
std::optional<std::string> response_header(const AdminResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return value;
    }
  }
  return std::nullopt;
}

class BackupRoutesTest : public DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    routes_ = register_backup_routes(root(), database_,
                                     [this](const AuditEventRecord& event) { events_.push_back(event); });
  }

  AdminResponse call(std::string_view method, std::string_view path, std::string body = {}, HeaderList headers = {},
                     std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{}) {
    for (const auto& route : routes_.routes) {
      if (route.method == method && route.path == path) {
        return route.handler(AdminRequest{std::string(method), std::string(path), std::move(headers),
                                          std::move(body), std::move(admin)});
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return {};
  }
  AdminResponse restore_generation(const std::string& body) {
    return call("POST", "/api/v1/admin/restore/generation", body, {{"Content-Type", "application/json"}});
  }
  AdminResponse upload(std::string body, std::string length,
                       std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{}) {
    return call("PUT", "/api/v1/admin/restore/file", std::move(body), {{"Content-Length", std::move(length)}},
                std::move(admin));
  }
  static std::string error_of(const AdminResponse& response) {
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    return body.is_object() ? body.value("error", "") : "";
  }

  BackupRoutes routes_;
  std::vector<AuditEventRecord> events_;
};

TEST_F(BackupRoutesTest, RoutesAreRegisteredWithTheUploadUnlimited) {
  ASSERT_EQ(routes_.routes.size(), 4u);
  for (const auto& route : routes_.routes) {
    EXPECT_EQ(route.body_limit_off, route.path == "/api/v1/admin/restore/file") << route.path;
  }
  EXPECT_EQ(routes_.context->backups_folder, backups());
  auto unavailable = backup_restore_unavailable_error();
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"backup_restore_unavailable"})");
  EXPECT_EQ(response_header(unavailable, "Content-Type"), "application/json");
}

TEST_F(BackupRoutesTest, ViewWithoutBackupsThenAManualBackup) {
  auto empty = call("GET", "/api/v1/admin/settings/backup");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"revision":1,"retentionDays":90,"generations":[]})");

  EXPECT_EQ(call("POST", "/api/v1/admin/backup/run", {}, {}, std::nullopt).status, 401);
  testing::add_user(main_path(), "01", "alice");
  auto run = call("POST", "/api/v1/admin/backup/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const auto document = nlohmann::ordered_json::parse(run.body);
  ASSERT_EQ(document["generations"].size(), 1u);
  const auto& row = document["generations"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "createdAt", "sizeBytes", "sha256", "schemaVersion",
                                            "registeredUsers"}));
  EXPECT_TRUE(row["fileName"].get<std::string>().starts_with("main-manual-"));
  EXPECT_EQ(row["registeredUsers"], 1);
  EXPECT_EQ(row["sizeBytes"], fs::file_size(backups() / row["fileName"].get<std::string>()));
  EXPECT_EQ(count_on(main_path(), "SELECT COUNT(*) FROM audit_events WHERE actor = 'loopback-admin' AND "
                                  "action = 'database.backup.manual'"),
            1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].actor, "loopback-admin");
  EXPECT_EQ(events_[0].target, "main.sqlite");

  auto named = call("POST", "/api/v1/admin/backup/run", {}, {}, AuthenticatedAdmin{"root"});
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(events_.back().actor, "root");
}

TEST_F(BackupRoutesTest, ViewSortsByCreationTextAndRemembersMissingCounts) {
  const auto older = write_generation();
  testing::add_user(main_path(), "01", "alice");
  const auto newer = write_generation();
  edit_manifest(older.database_file, [](BackupManifest& m) { m.created_at = "2026-01-01T00:00:00Z"; });
  edit_manifest(newer.database_file, [](BackupManifest& m) {
    m.created_at = "2026-01-02T00:00:00Z";
    m.registered_users.reset();
  });
  auto view = call("GET", "/api/v1/admin/settings/backup");
  ASSERT_EQ(view.status, 200);
  const auto document = nlohmann::json::parse(view.body);
  ASSERT_EQ(document["generations"].size(), 2u);
  EXPECT_EQ(document["generations"][0]["fileName"], newer.database_file);
  EXPECT_EQ(document["generations"][0]["registeredUsers"], 1);
  auto remembered = read_backup_manifest(read_file(backup_manifest_path(backups(), newer.database_file)));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->registered_users, 1u);
  EXPECT_FALSE(fs::exists(backup_manifest_path(backups(), newer.database_file).native() + ".tmp"));
}

// Views that run at once each remember the missing count; none of them may
// see the manifest half written or lose the generation from its listing.
TEST_F(BackupRoutesTest, ViewsAtOnceRememberTheCountWithoutLosingTheGeneration) {
  testing::add_user(main_path(), "01", "alice");
  const auto generation = write_generation();
  const fs::path manifest = backup_manifest_path(backups(), generation.database_file);
  for (int round = 0; round < 20; ++round) {
    edit_manifest(generation.database_file, [](BackupManifest& m) { m.registered_users.reset(); });
    std::vector<std::size_t> listed(4, 0);
    std::vector<std::thread> viewers;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      viewers.emplace_back([&, i] {
        auto view = call("GET", "/api/v1/admin/settings/backup");
        if (view.status == 200) listed[i] = nlohmann::json::parse(view.body)["generations"].size();
      });
    }
    for (auto& viewer : viewers) viewer.join();
    for (std::size_t count : listed) ASSERT_EQ(count, 1u) << "round " << round;
    auto remembered = read_backup_manifest(read_file(manifest));
    ASSERT_TRUE(remembered) << "round " << round;
    EXPECT_EQ(remembered->registered_users, 1u);
  }
}

TEST_F(BackupRoutesTest, ACountThatCannotBeRememberedIsStillShown) {
  testing::add_user(main_path(), "01", "alice");
  const auto generation = write_generation();
  edit_manifest(generation.database_file, [](BackupManifest& m) { m.registered_users.reset(); });
  const fs::path manifest = backup_manifest_path(backups(), generation.database_file);
  const std::string before = read_file(manifest);
  fs::create_directories(manifest.native() + ".tmp/blocked");  // the temporary file cannot be written
  auto view = call("GET", "/api/v1/admin/settings/backup");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(nlohmann::json::parse(view.body)["generations"][0]["registeredUsers"], 1);
  EXPECT_EQ(read_file(manifest), before);
}

TEST_F(BackupRoutesTest, AFailedAuditRecordFailsTheBackupButKeepsTheGeneration) {
  testing::exec_on(main_path(),
                   "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto run = call("POST", "/api/v1/admin/backup/run");
  EXPECT_EQ(run.status, 503);
  EXPECT_EQ(error_of(run), "backup_restore_unavailable");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(list_backup_generations(backups())->size(), 1u);
}

TEST_F(BackupRoutesTest, RestoreFromAGeneration) {
  const auto generation = write_generation();
  testing::write_file(backups() / "main-manual-7.sqlite", read_file(backups() / generation.database_file));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"fileName": "../main.sqlite"})", 400, "invalid_restore_generation"},
      {R"({"fileName": "sub\\a.sqlite"})", 400, "invalid_restore_generation"},
      {R"({"fileName": "sub/a.sqlite"})", 400, "invalid_restore_generation"},
      {R"({"fileName": "a.db"})", 400, "invalid_restore_generation"},
      {R"({"fileName": ".sqlite"})", 400, "invalid_restore_database"},
      {R"({"fileName": "main-manual-7.sqlite"})", 400, "invalid_restore_database"},  // no manifest
      {R"({"fileName": 7})", 422, ""},
      {R"({})", 422, ""},
      {R"({"fileName": "a.sqlite", "extra": 1})", 422, ""},
      {R"({"fileName": )", 400, ""},
  };
  for (const auto& c : cases) {
    auto response = restore_generation(c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(error_of(response), c.error) << c.body;
  }
  EXPECT_FALSE(fs::exists(state() / "pending-restore.sqlite"));
  EXPECT_EQ(call("POST", "/api/v1/admin/restore/generation", R"({"fileName": "a.sqlite"})").status, 415);

  auto staged = restore_generation(R"({"fileName": ")" + generation.database_file + "\"}");
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.body, R"({"restartRequired":true,"auditWarning":false})");
  EXPECT_TRUE(fs::exists(state() / "pending-restore.sqlite"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].action, "database.restore.stage");
}

TEST_F(BackupRoutesTest, RestoreFromAnUpload) {
  const std::string database = read_file(main_path());  // WAL mode: everything is checkpointed at close
  ASSERT_EQ(database.size() % 4096, 0u);
  const std::string length = std::to_string(database.size());
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> length;
    int status;
    std::string error;
  };
  std::string page_size_one(65536, '\0');
  page_size_one.replace(0, 16, std::string("SQLite format 3\0", 16));
  page_size_one[16] = 0;
  page_size_one[17] = 1;  // 1 stands for 65,536
  page_size_one[31] = 1;  // one page
  std::string bad_magic = database;
  bad_magic[0] = 's';
  const std::vector<Case> cases = {
      {"no length", database, std::nullopt, 400, "invalid_restore_upload"},
      {"length 99", database.substr(0, 99), "99", 400, "invalid_restore_upload"},
      {"length one more", database, std::to_string(database.size() + 1), 400, "invalid_restore_upload"},
      {"body longer than declared", database + "x", length, 400, "invalid_restore_upload"},
      {"body shorter than declared", database.substr(0, database.size() - 1), length, 400, "invalid_restore_upload"},
      {"leading space", database, " " + length, 400, "invalid_restore_upload"},
      {"minus", database, "-" + length, 400, "invalid_restore_upload"},
      {"not a database", bad_magic, length, 400, "invalid_restore_upload"},
      // The header passes (1 means 65,536) but the pages are no database.
      {"page size one", page_size_one, "65536", 400, "invalid_restore_database"},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    if (c.length) headers.emplace_back("content-length", *c.length);
    auto response = call("PUT", "/api/v1/admin/restore/file", c.body, headers);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(error_of(response), c.error) << c.name;
    EXPECT_FALSE(fs::exists(state() / "restore-upload.sqlite")) << c.name;
    EXPECT_FALSE(fs::exists(state() / "pending-restore.sqlite")) << c.name;
  }
  EXPECT_EQ(upload(database, length, std::nullopt).status, 401);

  auto staged = upload(database, "+" + length);
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(staged.body, R"({"restartRequired":true,"auditWarning":false})");
  EXPECT_TRUE(fs::exists(state() / "pending-restore.sqlite"));
  EXPECT_TRUE(existing_database_files(state() / "restore-upload.sqlite")->empty());
}

TEST(DeclaredLength, Forms) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"4096", 4096}, {"+4096", 4096}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"40 96", std::nullopt}, {"4096\t", std::nullopt}, {"\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_declared_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace brellix::persistence::backup_restore

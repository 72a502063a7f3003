// The Tolvane import routes over loopback HTTP (libcurl) through the
// administration serve loop, on a real main.sqlite: the status document, the
// scan with its refusals and the folder picker's answers by peer.
#include "admin/import/tolvane_import.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "server/persistence/accounts/account_fixture.h"
#include "settings/store/snapshot_load.h"
#include "testkit/tolvane_folder.h"
#include "testkit/wait.h"

#include <thread>

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

class TolvaneImportRoutes : public persistence::testing::AccountDatabaseTest {
 protected:
  enum class Peer { Local, Remote, Anonymous };

  void SetUp() override {
    AccountDatabaseTest::SetUp();
    state_ = std::make_shared<ImportApiState>();
    auto router = std::make_shared<const http::Router>(
        tolvane_import_routes(ImportApiContext{database_, folder_.path(), &pool_, state_, {},
                                               [restarts = restarts_]() -> std::expected<void, std::string> {
                                                 if (++*restarts > 1) return std::unexpected("already restarting");
                                                 return {};
                                               }}));
    // Stands in for the authentication middleware: a principal, and the
    // peer address the test asks for.
    auto peer = peer_;
    served_ = std::make_unique<testing::ServedHandler>(router, [router, peer](http::Request request) {
      if (*peer != Peer::Anonymous) request.extensions.insert(AuthenticatedAdmin{std::string("admin"), {}});
      if (*peer == Peer::Remote) request.connection.peer.emplace(boost::asio::ip::make_address("10.0.0.1"), 4000);
      return router->dispatch(std::move(request));
    });
  }
  void TearDown() override {
    served_.reset();
    AccountDatabaseTest::TearDown();
  }

  CurlAnswer call(const std::string& method, std::string_view path, const std::string& body = {}) {
    std::vector<std::string> headers;
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return curl_request(served_->port(), method, std::string(path), body, headers);
  }
  CurlAnswer scan(const std::string& folder) {
    return call("POST", kImportTolvaneScanPath, nlohmann::json{{"folder", folder}}.dump());
  }
  std::string tolvane_folder() const { return (folder_.path() / "tolvane").string(); }

  brellix::testing::TempDir folder_;
  runtime::BlockingPool pool_;
  std::shared_ptr<ImportApiState> state_;
  std::shared_ptr<Peer> peer_ = std::make_shared<Peer>(Peer::Local);
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(TolvaneImportRoutes, StatusReportsTheJobFilesAndTheNewestRecordedImport) {
  auto fresh = call("GET", kImportTolvanePath);
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"files":[],"job":{"state":"idle"},"lastResult":null})");

  auto c = connect();
  ASSERT_TRUE(c.execute_batch(
      "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, details_json) VALUES "
      "('2026-01-01T00:00:00Z', 'tolvane-import', 'admin.import.tolvane', 'tolvane', 'failure', '{\"error\":1}'),"
      "('2026-01-02T00:00:00Z', 'tolvane-import', 'admin.import.tolvane', 'tolvane', 'applied', '{\"b\":2}'),"
      "('2026-01-03T00:00:00Z', 'admin', 'admin.access.update', 'x', 'success', '{}')"));
  {
    std::lock_guard lock(state_->mutex);
    state_->files["users"] = "abc";
    state_->job = ImportJobHashing{2, 5};
  }
  auto status = call("GET", kImportTolvanePath);
  EXPECT_EQ(status.body,
            R"({"files":[{"name":"users","size":3}],"job":{"state":"hashing","done":2,"total":5},)"
            R"("lastResult":{"details":{"b":2},"occurredAt":"2026-01-02T00:00:00Z","outcome":"applied"}})");
}

TEST_F(TolvaneImportRoutes, JobStatesHaveTheirDocumentedForms) {
  EXPECT_EQ(import_job_json(ImportJobDone{"pre.sqlite", R"({"targets":["users"]})", std::nullopt}),
            R"({"state":"done","backupFile":"pre.sqlite","details":{"targets":["users"]},"linksApplied":null})");
  EXPECT_EQ(import_job_json(ImportJobFailed{R"({"error":"restart"})"}), R"({"state":"failed","error":{"error":"restart"}})");
  EXPECT_EQ(import_job_json(ImportJobChanged{}), R"({"state":"changed"})");
  EXPECT_TRUE(is_busy(ImportJobWriting{}));
  EXPECT_FALSE(is_busy(ImportJobDone{}));
}

TEST_F(TolvaneImportRoutes, ScanListsFilesTargetsAndChannels) {
  brellix::testing::TolvaneFolderBuilder().write(tolvane_folder());
  auto plain = scan("  " + tolvane_folder() + " ");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, nlohmann::json::parse(R"({"channels":null,"channelsError":null,"files":[)"
                                              R"({"name":"config","size":38},{"name":"servers","size":13},)"
                                              R"({"name":"users","size":13}],"folder":")" +
                                              tolvane_folder() + R"(","targets":["settings","users","links"]})")
                            .dump());

  brellix::testing::TolvaneFolderBuilder()
      .lines("Channels", {"#room \"a topic\" 5 2 0 0 1 \"\" \"\" \"\""})
      .lines("bans", {})
      .write(tolvane_folder());
  const auto listed = nlohmann::json::parse(scan(tolvane_folder()).body);
  EXPECT_EQ(listed["channels"], nlohmann::json::parse(R"({"channels":[{"level":2,"memberLimit":5,"name":"#room",)"
                                                      R"("topic":"a topic"}],"layout":"slavanap"})"));
  EXPECT_EQ(listed["targets"], nlohmann::json::parse(R"(["settings","users","bans","channels","links"])"));

  brellix::testing::write_file(folder_.path() / "tolvane" / "Channels", "a b\n");
  const auto broken = nlohmann::json::parse(scan(tolvane_folder()).body);
  EXPECT_TRUE(broken["channels"].is_null());
  EXPECT_EQ(broken["channelsError"],
            nlohmann::json::parse(R"({"error":"channels","field":null,"file":"channels","line":1,"reason":"bare-lf"})"));
}

TEST_F(TolvaneImportRoutes, ScanRefusals) {
  struct Case {
    std::string body;
    long status;
    std::string answer;
  };
  const std::string missing = folder_.path().string() + "/missing";
  const Case cases[] = {
      {R"({"folder":5})", 400, R"({"error":"invalid-request"})"},
      {"not json", 400, R"({"error":"invalid-request"})"},
      {R"({"folder":"relative"})", 422, R"({"error":"invalid-folder-path"})"},
      {nlohmann::json{{"folder", missing}}.dump(), 422, R"({"error":"folder-not-found"})"},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", kImportTolvaneScanPath, c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.body;
  }
  brellix::testing::TolvaneFolderBuilder().write(tolvane_folder());
  set_import_job_state(*state_, ImportJobRestarting{});
  auto busy = scan(tolvane_folder());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"import-running"})");
  *peer_ = Peer::Anonymous;
  EXPECT_EQ(scan(tolvane_folder()).status, 401);
  EXPECT_EQ(call("POST", kImportTolvanePreviewPath, R"({"folder":"/x","targets":["users"]})").status, 401);
}

TEST_F(TolvaneImportRoutes, FolderPickerServesLocalPeersOnlyAndIsUnsupportedHere) {
  auto available = call("GET", kImportTolvanePickerPath);
  EXPECT_EQ(available.status, 200);
  EXPECT_EQ(available.body, R"({"available":false})");
  auto local = call("POST", kImportTolvanePickerPath);
  EXPECT_EQ(local.status, 501);
  EXPECT_EQ(local.body, R"({"error":"folder-picker-unsupported"})");
  // The busy flag was cleared: the same answer again.
  EXPECT_EQ(call("POST", kImportTolvanePickerPath).status, 501);
  *peer_ = Peer::Remote;
  auto remote = call("POST", kImportTolvanePickerPath);
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, R"({"error":"folder-picker-local-only"})");
  EXPECT_EQ(call("GET", kImportTolvanePickerPath).body, R"({"available":false})");
}

class TolvaneImportApply : public TolvaneImportRoutes {
 protected:
  void SetUp() override {
    TolvaneImportRoutes::SetUp();
    ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(database_, "nap.example"));
    register_user("Bob", "oldpassword", 1);
    exec("INSERT INTO ban_entries (id, username, ip_address, banned_at_utc, reason) "
         "VALUES (x'01', 'evil', '*', '2020-01-01T00:00:00Z', 'old')");
    brellix::testing::TolvaneFolderBuilder()
        .file("users", brellix::testing::tolvane_users_file({{"alice", "abcdefghijklmnop", 2},
                                                             {"bob", "ponmlkjihgfedcba", 3},
                                                             {"admin", "abcdefghijklmnop", 1},
                                                             {"nopass", "short", 1}}))
        .lines("bans", {"evil * op 1600000000 spam", "10.1.2.3 * op 1600000000 flood"})
        .lines("servers", {"# Version 2", "peer.example 8888 mine theirs 1 0 5 \"a peer\" \"\""})
        .write(tolvane_folder());
  }

  nlohmann::json preview(const std::string& targets) {
    auto answer = call("POST", kImportTolvanePreviewPath,
                       R"({"folder":")" + tolvane_folder() + R"(","targets":)" + targets + "}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  CurlAnswer apply(std::uint64_t id) {
    return call("POST", kImportTolvaneApplyPath,
                R"({"folder":")" + tolvane_folder() + R"(","previewId":)" + std::to_string(id) + "}");
  }
  nlohmann::json settled_job() {
    nlohmann::json job;
    const bool settled = brellix::testing::wait_until(
        [&] {
          job = nlohmann::json::parse(call("GET", kImportTolvanePath).body)["job"];
          const auto state = job["state"].get<std::string>();
          return state != "hashing" && state != "writing";
        },
        brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(20));
    return settled ? job : nullptr;
  }
};

TEST_F(TolvaneImportApply, PreviewShowsWhatAnApplyThenWritesInOneGo) {
  ASSERT_EQ(scan(tolvane_folder()).status, 200);
  const auto previewed = preview(R"(["links","users","bans","users"])");
  EXPECT_EQ(previewed["previewId"], 1);
  EXPECT_EQ(previewed["preview"], nlohmann::json::parse(R"({
    "bans":{"added":1,"imported":2,"overwritten":["evil!*"],"skipped":0},
    "links":{"added":1,"imported":1,"overwritten":[]},
    "restartRequired":false,
    "targets":["users","bans","links"],
    "users":{"added":2,"clearedLeechActivity":0,"imported":3,"layout":"tolvane",
             "notImported":[{"line":4,"name":"admin","reason":"reserved-name"}],
             "overwritten":[{"level":1,"name":"Bob","newLevel":3,"newName":"bob"}],
             "passwordReissue":["nopass"]}})"));
  auto started = apply(1);
  EXPECT_EQ(started.status, 202);
  EXPECT_EQ(started.body, R"({"started":true})");
  const auto job = settled_job();
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_TRUE(job["linksApplied"].is_boolean());
  EXPECT_FALSE(job["linksApplied"].get<bool>());
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 3);
  EXPECT_EQ(text_of("SELECT username || ':' || level FROM users WHERE username_key = 'bob'"), "bob:3");
  EXPECT_EQ(int_of("SELECT count(*) FROM ban_entries"), 2);
  EXPECT_EQ(text_of("SELECT reason FROM ban_entries WHERE username = 'evil'"), "spam");
  EXPECT_EQ(text_of("SELECT auth_mode || ',' || reconnect_seconds || ',' || auto_reconnect FROM linked_servers"),
            "password,300,1");
  EXPECT_EQ(int_of("SELECT count(*) FROM audit_events WHERE action = 'admin.import.tolvane' AND outcome = 'applied'"), 1);
  // The credentials are stored sealed, never in the clear.
  EXPECT_EQ(int_of("SELECT count(*) FROM user_link_sync WHERE instr(password_ciphertext, 'abcdefghijklmnop') > 0"), 0);
  const auto status = nlohmann::json::parse(call("GET", kImportTolvanePath).body);
  EXPECT_EQ(status["files"], nlohmann::json::array());
  EXPECT_EQ(status["lastResult"]["outcome"], "applied");
  // The preview was used: it cannot be applied twice.
  EXPECT_EQ(apply(1).body, R"({"error":"preview-stale"})");
}

TEST_F(TolvaneImportApply, ApplyRefusesStaleChangedAndRestartingSelections) {
  EXPECT_EQ(call("POST", kImportTolvanePreviewPath, R"({"folder":")" + tolvane_folder() + R"(","targets":["users"]})").body,
            R"({"error":"no-folder"})");
  ASSERT_EQ(scan(tolvane_folder()).status, 200);
  auto other = call("POST", kImportTolvanePreviewPath, R"({"folder":"/elsewhere","targets":["users"]})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, R"({"error":"folder-changed"})");
  EXPECT_EQ(preview(R"(["users"])")["previewId"], 1);
  EXPECT_EQ(preview(R"(["users"])")["previewId"], 2);
  EXPECT_EQ(apply(1).body, R"({"error":"preview-stale"})");
  EXPECT_EQ(apply(2).body, R"({"error":"preview-stale"})");

  // A user registered between preview and apply: the job ends "changed"
  // and nothing is written.
  EXPECT_EQ(preview(R"(["users","bans"])")["previewId"], 3);
  register_user("Alice", "anotherpassword", 2);
  EXPECT_EQ(apply(3).status, 202);
  EXPECT_EQ(settled_job(), nlohmann::json::parse(R"({"state":"changed"})"));
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 2);
  EXPECT_EQ(text_of("SELECT reason FROM ban_entries WHERE username = 'evil'"), "old");
}

TEST_F(TolvaneImportApply, ChannelsAreStagedForTheNextStartAndTheServerRestarts) {
  brellix::testing::write_file(folder_.path() / "tolvane" / "channels",
                               brellix::testing::tolvane_text({"#room topic 50 1 0 0 1 \"\" \"\" \"\""}));
  ASSERT_EQ(scan(tolvane_folder()).status, 200);
  const auto previewed = preview(R"(["users","channels"])");
  EXPECT_EQ(previewed["preview"]["restartRequired"], true);
  EXPECT_EQ(previewed["preview"]["channels"],
            nlohmann::json::parse(R"({"added":1,"imported":1,"layout":"slavanap","overwritten":[],"unusedMotdFiles":[]})"));
  EXPECT_EQ(apply(previewed["previewId"].get<std::uint64_t>()).status, 202);
  EXPECT_EQ(settled_job(), nlohmann::json::parse(R"({"state":"restarting"})"));
  // The state is set before the launcher is called.
  (void)brellix::testing::wait_until([&] { return restarts_->load() != 0; });
  EXPECT_EQ(restarts_->load(), 1);
  EXPECT_TRUE(std::filesystem::exists(folder_.path() / "state" / "tolvane-import-request.json"));
  // Nothing reached the running database.
  EXPECT_EQ(int_of("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM registered_channels"), 0);

  // Restarting is busy: no scan until the process goes down.
  EXPECT_EQ(scan(tolvane_folder()).status, 409);
  // A launcher that fails leaves the error state and one event line.
  set_import_job_state(*state_, ImportJobIdle{});
  std::filesystem::remove(folder_.path() / "state" / "tolvane-import-request.json");
  ASSERT_EQ(scan(tolvane_folder()).status, 200);
  const auto second = preview(R"(["channels"])");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(apply(second["previewId"].get<std::uint64_t>()).status, 202);
  nlohmann::json job;
  (void)brellix::testing::wait_until([&] {
    job = settled_job();
    return job["state"] != "restarting";
  });
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(job, nlohmann::json::parse(R"({"state":"failed","error":{"error":"restart"}})"));
  EXPECT_NE(lines.find("BRELLIX_TOLVANE_IMPORT_RESTART_DEGRADED error=already restarting\n"), std::string::npos);
}

}  // namespace
}  // namespace brellix::admin

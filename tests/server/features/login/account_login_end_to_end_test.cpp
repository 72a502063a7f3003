// Logins of stored accounts on the built program: an account imported from
// a Tolvane folder logs in with its old cryptid credential while the
// operator keeps that compatibility on, and not while it is off; and a
// registered user's transfer totals go on from session to session instead
// of starting again at every login.
#include <gtest/gtest.h>

#include "persistence/accounts/tolvane_cryptid.h"
#include "persistence/main_database.h"
#include "testkit/serve_settings_fixture.h"
#include "testkit/tolvane_folder.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kCompatPath = "/api/v1/admin/settings/tolvane-compat";

class ServeAccountLoginTest : public ServeSettingsFixture {
 protected:
  // The administration's switch of the compatibility, as an operator sets it.
  void switch_compat(bool on) {
    const std::string body = std::string(R"({"cryptidLoginEnabled":)") + (on ? "true" : "false") + "}";
    auto answer = admin::testing::ask(admin_port_, "PUT", kCompatPath,
                                      "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                                          "\r\nContent-Type: application/json\r\n",
                                      body);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, std::string(R"({"cryptidLoginEnabled":)") + (on ? "true" : "false") +
                               R"(,"cryptidKeyConfigured":true})");
  }
  // The first answer to a login: 3 accepted, 0 refused.
  std::uint16_t login_answer(const std::string& login) {
    ServeClient client(port_);
    client.send(2, login);
    auto answer = client.read_until(is_login_answer);
    return answer.empty() ? 0xFFFF : answer.back().type;
  }
};

TEST_F(ServeAccountLoginTest, AnImportedAccountLogsInWithItsCryptidWhileTheSwitchIsOn) {
  const int init = run({"init", "--data-dir", root_.string()}, logs_.path() / "init.log");
  ASSERT_EQ(wait_exit(init), 0) << read_file(logs_.path() / "init.log");
  const auto source = dir_.path() / "tolvane";
  TolvaneFolderBuilder()
      .file("users", tolvane_users_file({{.name = "oldtimer"}, {.name = "veteran"}}))
      .lines("config", {"[Other7]", "CryptID_Enable=1", "CryptID_Key=old-server-key"})
      .write(source);
  const auto import_log = logs_.path() / "import.log";
  const int import = run({"import-tolvane", "--source", source.string(), "--data-root", root_.string(), "--apply"},
                         import_log);
  ASSERT_EQ(wait_exit(import), 0) << read_file(import_log);
  prepare_data_root([](settings::OpenNapSettings& s) { s.reconnect_cooldown_enabled = false; });
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  const auto cryptid_of = [](std::string_view name) {
    return *persistence::compute_tolvane_cryptid(name, "old-server-key");
  };
  const auto login = [](std::string_view name, const std::string& password) {
    return std::string(name) + " " + password + " 6699 \"test-client 1.0\" 3";
  };
  // Switched on by the import, with the old server's key.
  EXPECT_EQ(login_answer(login("oldtimer", cryptid_of("oldtimer"))), 3) << server_log();

  switch_compat(false);
  EXPECT_EQ(login_answer(login("veteran", cryptid_of("veteran"))), 0) << server_log();

  switch_compat(true);
  EXPECT_EQ(login_answer(login("veteran", cryptid_of("oldtimer"))), 0) << server_log();
  EXPECT_EQ(login_answer(login("veteran", cryptid_of("veteran"))), 3) << server_log();
  stop_server(server);
}

// The totals as the account row holds them.
std::pair<std::int64_t, std::int64_t> stored_totals(const std::filesystem::path& root, const std::string& name) {
  auto connection = persistence::open_main_database_file(root / "main.sqlite");
  if (!connection) return {-1, -1};
  auto statement = connection->prepare(
      "SELECT s.downloads, s.uploads FROM users u JOIN user_link_sync s ON s.user_id = u.id WHERE u.username = ?1");
  if (!statement || !statement->bind_text(1, name) || !statement->step().value_or(false)) return {-1, -1};
  return {statement->column_int64(0).value_or(-1), statement->column_int64(1).value_or(-1)};
}

TEST_F(ServeAccountLoginTest, TransferTotalsAccumulateOverSessions) {
  prepare_data_root([](settings::OpenNapSettings& s) { s.reconnect_cooldown_enabled = false; });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(register_test_account(*database, "hauler", "haulerpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // One session: the two downloads and the upload it started, then gone.
  const auto session = [&](int downloads, int uploads, std::pair<std::int64_t, std::int64_t> expected) {
    {
      ServeClient hauler(port_);
      ASSERT_TRUE(logged_in(hauler, "hauler haulerpass1 6699 \"test-client 1.0\" 3"));
      for (int i = 0; i < downloads; ++i) hauler.send(218, "");
      for (int i = 0; i < uploads; ++i) hauler.send(220, "");
      // A whois of oneself is answered after the notices before it.
      hauler.send(603, "hauler");
      ASSERT_TRUE(hauler.read_type(604)) << server_log();
    }
    std::pair<std::int64_t, std::int64_t> stored{-1, -1};
    (void)brellix::testing::wait_until([&] {
      stored = stored_totals(root_, "hauler");
      return stored == expected;
    }, std::chrono::seconds(5), std::chrono::milliseconds(25));
    EXPECT_EQ(stored, expected) << server_log();
  };
  session(2, 1, {2, 1});
  session(1, 3, {3, 4});
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing

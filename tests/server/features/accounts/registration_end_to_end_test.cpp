// Registration by an operator over OpenNap (10200) on the built program: a
// user who logged in unregistered with a password, registered while online,
// logs in again with that password; the stored account holds her credential,
// user mode, transfer counters and the time of the registration. An account
// created with a password has the never-seen time.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "persistence/main_database.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

struct SyncRow {
  std::string encoding;
  std::int64_t downloads = -1;
  std::int64_t uploads = -1;
  std::int64_t last_seen = -1;
  std::int64_t state_bits = -1;
  std::string last_set_by;
};

std::optional<SyncRow> sync_row(const std::filesystem::path& root, const std::string& name) {
  auto connection = persistence::open_main_database_file(root / "main.sqlite");
  if (!connection) return std::nullopt;
  auto statement = connection->prepare(
      "SELECT s.credential_encoding, s.downloads, s.uploads, s.last_seen, s.state_bits, s.last_set_by "
      "FROM users u JOIN user_link_sync s ON s.user_id = u.id WHERE u.username = ?1");
  if (!statement || !statement->bind_text(1, name) || !statement->step().value_or(false)) return std::nullopt;
  SyncRow row;
  row.encoding = statement->column_text(0).value_or("?");
  row.downloads = statement->column_int64(1).value_or(-1);
  row.uploads = statement->column_int64(2).value_or(-1);
  row.last_seen = statement->column_int64(3).value_or(-1);
  row.state_bits = statement->column_int64(4).value_or(-1);
  row.last_set_by = statement->column_optional_text(5).value_or(std::nullopt).value_or("");
  return row;
}

class ServeRegistrationTest : public ServeFixture {};

TEST_F(ServeRegistrationTest, AnOnlineUserRegisteredByAnOperatorLogsInAgainWithHerPassword) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.allow_unregistered = true;
    settings.unregistered_level = 1;
  });
  if (HasFatalFailure()) return;
  const int server = serve(logs_.path() / "serve.log");
  log_ = logs_.path() / "serve.log";
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  const auto before = static_cast<std::int64_t>(std::time(nullptr));
  {
    ServeClient wren(port_);
    ASSERT_TRUE(logged_in(wren, "wren wrenpass12 6699 \"test-client 1.0\" 3"));
    // Her session switches ERROR off and counts two downloads and an upload.
    wren.send(10203, "-ERROR");
    wren.send(218, "");
    wren.send(218, "");
    wren.send(220, "");
    wren.send(10203, "");
    auto mode = wren.read_type(10203);
    ASSERT_TRUE(mode) << server_log();
    EXPECT_EQ(mode->payload.find("ERROR"), std::string::npos) << mode->payload;

    ASSERT_TRUE(registered(boss, "wren"));
  }
  ASSERT_TRUE(registered(boss, "kite kitepass12 nomail 1"));
  const auto after = static_cast<std::int64_t>(std::time(nullptr));

  // She is gone once a whois finds her offline (605).
  const bool offline = brellix::testing::wait_until(
      [&] {
        boss.send(603, "wren");
        auto answer = boss.read_until([](const ClientFrame& f) { return f.type == 604 || f.type == 605; });
        return !answer.empty() && answer.back().type == 605;
      },
      brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(50));
  ASSERT_TRUE(offline) << server_log();

  // The account as the registration and her session's end left it.
  auto wren = sync_row(root_, "wren");
  ASSERT_TRUE(wren);
  EXPECT_EQ(wren->encoding, "raw");
  EXPECT_EQ(wren->downloads, 2);
  EXPECT_EQ(wren->uploads, 1);
  EXPECT_EQ(wren->state_bits & 0x2, 0x2);
  EXPECT_GE(wren->last_seen, before);
  EXPECT_LE(wren->last_seen, after + 60);
  EXPECT_EQ(wren->last_set_by, "");

  auto kite = sync_row(root_, "kite");
  ASSERT_TRUE(kite);
  EXPECT_EQ(kite->encoding, "slavanap_encoded");
  EXPECT_EQ(kite->last_seen, 946702800);
  EXPECT_EQ(kite->downloads, 0);
  EXPECT_EQ(kite->state_bits, 0);

  {
    ServeClient wren(port_);
    ASSERT_TRUE(logged_in(wren, "wren wrenpass12 6699 \"test-client 1.0\" 3"));
  }
  {
    ServeClient wrong(port_);
    wrong.send(2, "wren otherpass12 6699 \"test-client 1.0\" 3");
    auto answer = wrong.read_until(is_login_answer);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().type, 0) << describe(answer);
  }
  stop_server(server);
}


// The stored allowRegister switch as the running server has it now.
std::optional<bool> stored_allow_register(const std::filesystem::path& root) {
  auto connection = persistence::open_main_database_file(root / "main.sqlite");
  if (!connection) return std::nullopt;
  auto statement = connection->prepare(
      "SELECT json_extract(json_value, '$.allowRegister') FROM app_settings WHERE section = 'open_nap_runtime'");
  if (!statement || !statement->step().value_or(false)) return std::nullopt;
  auto value = statement->column_int64(0);
  if (!value) return std::nullopt;
  return *value != 0;
}

// A User registers her own nick through NickServ once an operator has
// switched self-registration on, without a restart; the account then takes
// her at the next login with the confirmed password.
TEST_F(ServeRegistrationTest, NickServRegistrationFollowsTheSwitchAnOperatorTurnsOn) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.allow_unregistered = true;
    settings.unregistered_level = 1;
    settings.allow_register = false;
  });
  if (HasFatalFailure()) return;
  const int server = serve(logs_.path() / "serve.log");
  log_ = logs_.path() / "serve.log";
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();
  ASSERT_EQ(stored_allow_register(root_), std::optional<bool>(false)) << "the settings section moved";

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  auto register_twice = [](ServeClient& client) {
    for (int round = 0; round < 2; ++round) {
      client.send(205, "NickServ register wrennew12");
      (void)client.drain(std::chrono::milliseconds(500));
    }
  };
  {
    ServeClient wren(port_);
    ASSERT_TRUE(logged_in(wren, "wren wrenpass12 6699 \"test-client 1.0\" 3"));
    register_twice(wren);
    EXPECT_FALSE(sync_row(root_, "wren")) << "registered while the switch is off";

    // The operator turns the switch on through the server variable.
    boss.send(810, "allow_register on");
    const bool on = brellix::testing::wait_until([&] { return stored_allow_register(root_).value_or(false); });
    ASSERT_TRUE(on) << describe(boss.drain(std::chrono::milliseconds(300))) << server_log();

    register_twice(wren);
    std::optional<SyncRow> row;
    (void)brellix::testing::wait_until([&] { return (row = sync_row(root_, "wren")).has_value(); });
    ASSERT_TRUE(row) << "not registered with the switch on\n" << server_log();
  }
  // She is gone once a whois finds her offline (605).
  const bool offline = brellix::testing::wait_until(
      [&] {
        boss.send(603, "wren");
        auto answer = boss.read_until([](const ClientFrame& f) { return f.type == 604 || f.type == 605; });
        return !answer.empty() && answer.back().type == 605;
      },
      brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(50));
  ASSERT_TRUE(offline) << server_log();
  {
    ServeClient wren(port_);
    ASSERT_TRUE(logged_in(wren, "wren wrennew12 6699 \"test-client 1.0\" 3"));
  }
  {
    ServeClient old(port_);
    old.send(2, "wren wrenpass12 6699 \"test-client 1.0\" 3");
    auto answer = old.read_until(is_login_answer);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.back().type, 0) << describe(answer);
  }
  stop_server(server);
}


// The accounts the operator commands create take their owners at the next
// login: one registered with a password while its owner is away, and one
// made by setting the level of a user who is online unregistered.
TEST_F(ServeRegistrationTest, AccountsMadeByRegisterAndBySetLevelLogIn) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.allow_unregistered = true;
    settings.unregistered_level = 1;
    // The refused logins below come from the same address as the next ones.
    settings.reconnect_cooldown_enabled = false;
  });
  if (HasFatalFailure()) return;
  const int server = serve(logs_.path() / "serve.log");
  log_ = logs_.path() / "serve.log";
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  ASSERT_TRUE(registered(boss, "kite kitepass12 nomail 2"));
  {
    ServeClient sage(port_);
    ASSERT_TRUE(logged_in(sage, "sage sagepass12 6699 \"test-client 1.0\" 3"));
    boss.send(606, "sage user");
    std::optional<SyncRow> row;
    (void)brellix::testing::wait_until([&] { return (row = sync_row(root_, "sage")).has_value(); });
    ASSERT_TRUE(row) << "the level change made no account\n" << server_log();
    EXPECT_EQ(row->encoding, "raw");
  }
  const bool offline = brellix::testing::wait_until(
      [&] {
        boss.send(603, "sage");
        auto answer = boss.read_until([](const ClientFrame& f) { return f.type == 604 || f.type == 605; });
        return !answer.empty() && answer.back().type == 605;
      },
      brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(50));
  ASSERT_TRUE(offline) << server_log();

  struct Case {
    std::string login;
    std::uint16_t answer;
  };
  const Case cases[] = {
      {"kite kitepass12", 3},
      {"kite kitepass13", 0},
      {"sage sagepass12", 3},
      {"sage sagepass13", 0},
  };
  for (const auto& c : cases) {
    ServeClient client(port_);
    client.send(2, c.login + " 6699 \"test-client 1.0\" 3");
    auto answer = client.read_until(is_login_answer);
    ASSERT_FALSE(answer.empty()) << c.login;
    EXPECT_EQ(answer.back().type, c.answer) << c.login << "\n" << describe(answer);
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing

// The built program follows its published settings: a saved server name
// reaches the next login's greeting and the listener status report follows
// the saved revision, and a first serve stores the invite alias and the
// consent texts that the protocol texts give, and the speed query answers
// the server's own name and speed.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/serve_fixture.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"
#include "texts/protocol_text.h"
#include "testkit/wait.h"

namespace brellix::settings {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::wait_catching_sigterm;
using brellix::testing::wait_exit;
using Client = brellix::testing::ServeClient;
namespace asio = boost::asio;

// GET of one administration route on loopback; the whole answer as text.
std::string admin_get(std::uint16_t port, std::string_view path) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return {};
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), error);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const std::size_t got = socket.read_some(asio::buffer(buffer), error);
    answer.append(buffer, got);
    if (error) break;
  }
  return answer;
}

// The greeting of a fresh login: its frames up to the end of the MOTD burst.
std::vector<ClientFrame> log_in(std::uint16_t port, std::string_view name, std::string_view password,
                                std::optional<Client>& client) {
  client.emplace(port);
  client->send(2, std::string(name) + " " + std::string(password) + " 6699 \"e2e-client 1.0\" 7");
  return client->read_greeting();
}

bool has_frame(const std::vector<ClientFrame>& frames, std::uint16_t type, std::string_view payload) {
  for (const auto& frame : frames) {
    if (frame.type == type && frame.payload == payload) return true;
  }
  return false;
}

class ServeLiveSettingsTest : public brellix::testing::ServeFixture {
 protected:
  int serve_with_admin(const std::filesystem::path& log) {
    admin_port_ = brellix::testing::free_loopback_port();
    const int pid = run({"serve", "--data-root", root_.string(), "--admin-bind",
                         "127.0.0.1:" + std::to_string(admin_port_)},
                        log);
    if (pid > 0) children_.push_back(pid);
    return pid;
  }
  // A child that is not this program (the fixture's `run` starts only that).
  int spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = platform::spawn_child(argv, fd);
    ::close(fd);
    return pid.value_or(-1);
  }
  // The stored record, read without writing; none when unreadable.
  std::optional<settings::OpenNapSettingsRecord> stored(const persistence::MainDatabase& database) {
    auto read = settings::read_settings_snapshot(database);
    if (!read || !*read) return std::nullopt;
    return **read;
  }
  // Polls the listener status until it holds `wanted` (or 10 s pass).
  std::string status_holding(std::string_view wanted) {
    std::string status;
    (void)brellix::testing::wait_until(
        [&] {
          status = admin_get(admin_port_, "/api/v1/status/zozi-diz-listeners");
          return status.find(wanted) != std::string::npos;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    return status;
  }

  std::uint16_t admin_port_ = 0;
};

TEST_F(ServeLiveSettingsTest, ASavedServerNameReachesTheNextGreetingAndTheStatusFollows) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  ASSERT_TRUE(brellix::testing::register_test_account(*database, "wren", "wrenpass1", 1));

  const auto log = logs_.path() / "serve.log";
  const int server = serve_with_admin(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);
  const std::string listening = R"("port":)" + std::to_string(port_) + R"(,"state":"listening")";
  std::string status = status_holding(R"("desiredRevision":2)");
  EXPECT_NE(status.find(R"("desiredRevision":2,"dataPlaneState":"online")"), std::string::npos) << status;
  EXPECT_NE(status.find(listening), std::string::npos) << status;

  std::optional<Client> boss;
  auto greeting = log_in(port_, "boss", "bosspass1", boss);
  EXPECT_TRUE(has_frame(greeting, 3, "anon@e2e.example")) << describe(greeting) << brellix::testing::read_file(log);
  EXPECT_TRUE(has_frame(greeting, 621, "server: e2e.example")) << describe(greeting);

  // The administration stores a new name; the Elite's variable change then
  // saves the settings it loads, and the save publishes them, name included.
  auto loaded = stored(*database);
  ASSERT_TRUE(loaded);
  auto renamed = settings::clone_settings_snapshot(loaded->settings);
  renamed.server_fqdn = "renamed.example";
  ASSERT_TRUE(settings::write_settings_snapshot(*database, loaded->revision, renamed, "test"));
  boss->send(810, "stats_delay 120");
  std::optional<settings::OpenNapSettingsRecord> saved;
  (void)brellix::testing::wait_until(
      [&] {
        saved = stored(*database);
        return saved && saved->revision == loaded->revision + 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->revision, loaded->revision + 2) << brellix::testing::read_file(log);
  EXPECT_EQ(saved->settings.stats_push_secs, 120u);

  status = status_holding(R"("desiredRevision":)" + std::to_string(saved->revision));
  EXPECT_NE(status.find(R"("desiredRevision":)" + std::to_string(saved->revision) + ","), std::string::npos) << status;
  EXPECT_NE(status.find(listening), std::string::npos) << status;

  std::optional<Client> wren;
  greeting = log_in(port_, "wren", "wrenpass1", wren);
  EXPECT_TRUE(has_frame(greeting, 3, "anon@renamed.example")) << describe(greeting) << brellix::testing::read_file(log);
  EXPECT_TRUE(has_frame(greeting, 621, "server: renamed.example")) << describe(greeting);

  ASSERT_TRUE(wait_catching_sigterm(server));
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << brellix::testing::read_file(log);
}

// The link-speed query (600) naming the server itself, in any letter case,
// answers the server's spelling and the console speed, and follows a saved
// name and speed; the old name is then an unknown user like any other.
TEST_F(ServeLiveSettingsTest, ASpeedQueryNamingTheServerAnswersItsNameAndSpeed) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.console_speed = 7;
  });
  if (HasFatalFailure()) return;
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  const auto log = logs_.path() / "serve.log";
  const int server = serve_with_admin(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << brellix::testing::read_file(log);

  std::optional<Client> boss;
  (void)log_in(port_, "boss", "bosspass1", boss);
  const auto speed_answer = [&](std::string_view name) {
    boss->send(600, std::string(name));
    // The variable change below is announced with a 404 of its own; only the
    // unknown-user answer counts here.
    auto frames = boss->read_until([](const ClientFrame& f) {
      return f.type == 601 || (f.type == 404 && f.payload.starts_with("user "));
    });
    return frames.empty() ? ClientFrame{} : frames.back();
  };
  for (std::string_view asked : {"e2e.example", "E2E.Example"}) {
    const auto answer = speed_answer(asked);
    EXPECT_EQ(answer.type, 601) << asked << " " << answer.payload << brellix::testing::read_file(log);
    EXPECT_EQ(answer.payload, "e2e.example 7") << asked;
  }

  auto loaded = stored(*database);
  ASSERT_TRUE(loaded);
  auto changed = settings::clone_settings_snapshot(loaded->settings);
  changed.server_fqdn = "renamed.example";
  changed.console_speed = 4;
  ASSERT_TRUE(settings::write_settings_snapshot(*database, loaded->revision, changed, "test"));
  boss->send(810, "stats_delay 120");  // the variable's save publishes what is stored
  std::optional<settings::OpenNapSettingsRecord> saved;
  (void)brellix::testing::wait_until(
      [&] {
        saved = stored(*database);
        return saved && saved->revision == loaded->revision + 2;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  ASSERT_TRUE(saved && saved->revision == loaded->revision + 2) << brellix::testing::read_file(log);

  auto renamed = speed_answer("Renamed.Example");
  EXPECT_EQ(renamed.type, 601) << renamed.payload;
  EXPECT_EQ(renamed.payload, "renamed.example 4");
  auto old_name = speed_answer("e2e.example");
  EXPECT_EQ(old_name.type, 404) << old_name.payload;
  EXPECT_EQ(old_name.payload, "user e2e.example is not online");

  ASSERT_TRUE(wait_catching_sigterm(server));
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << brellix::testing::read_file(log);
}

// A first serve binds the built-in wildcard endpoint, so it runs in a
// network namespace of its own that holds nothing but its loopback device.
TEST_F(ServeLiveSettingsTest, AFirstServeStoresTheInviteAliasAndConsentTextsOfTheTexts) {
  const auto probe_log = logs_.path() / "probe.log";
  const int probe = spawn({"/usr/bin/env", "unshare", "-rn", "sh", "-c", "ip link set lo up"}, probe_log);
  if (probe <= 0 || wait_exit(probe) != 0)
    GTEST_SKIP() << "no private network namespace: "
                 << brellix::testing::read_file(probe_log);

  const auto init_log = logs_.path() / "init.log";
  const int init = run({"init", "--data-dir", root_.string()}, init_log);
  ASSERT_EQ(wait_exit(init), 0) << brellix::testing::read_file(init_log);
  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  auto before = settings::read_settings_snapshot(*database);
  ASSERT_TRUE(before);
  ASSERT_FALSE(*before);  // nothing stored yet: the serve below is the first run

  const auto log = logs_.path() / "serve.log";
  const int server = spawn({"/usr/bin/env", "unshare", "-rn", "sh", "-c",
                          "ip link set lo up && exec \"$0\" serve --data-root \"$1\" --admin-bind 127.0.0.1:0",
                          program_.string(), root_.string()},
                         log);
  ASSERT_GT(server, 0);
  children_.push_back(server);
  std::optional<settings::OpenNapSettingsRecord> first;
  (void)brellix::testing::wait_until([&] { return (first = stored(*database)).has_value(); },
                                     std::chrono::seconds(15), std::chrono::milliseconds(50));
  ASSERT_TRUE(first) << brellix::testing::read_file(log);

  // This process installed no text lookup: the texts come from the server.
  const auto ja = settings::ProtocolLocale::JaJp;
  EXPECT_EQ(first->settings.protocol_locale, ja);
  EXPECT_EQ(first->settings.invite_alias, "招待");
  EXPECT_EQ(first->settings.consent.body, texts::builtin_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, ja));
  EXPECT_EQ(first->settings.consent.accept_phrase, "同意します");

  ASSERT_TRUE(wait_catching_sigterm(server)) << brellix::testing::read_file(log);
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << brellix::testing::read_file(log);
}

}  // namespace
}  // namespace brellix::settings

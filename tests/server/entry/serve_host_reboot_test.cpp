// The built program end to end for the host reboot: an Elite's reboot
// command with the administrator password, while remote administration is
// allowed, writes its audit record and runs the host's reboot command on the
// blocking pool. The command is a stand-in script that records its
// arguments and ends with the code the test gives it: no test reboots the
// machine it runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "persistence/accounts/passwords.h"
#include "persistence/sqlite.h"
#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using Client = testing::ServeClient;

class ServeHostRebootTest : public testing::ServeFixture {
 protected:
  // A reboot command that appends its arguments to `ran_` and ends with the
  // code written in `code_`.
  std::filesystem::path stand_in() {
    const auto script = dir_.path() / "reboot.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << ran_.string() << "'\nexit $(cat '" << code_.string()
                          << "')\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }
  // Waits (a bounded time) until `read` answers `wanted`; the last answer.
  template <typename Read>
  static auto wait_for(Read read, const decltype(read())& wanted) {
    auto seen = read();
    (void)brellix::testing::wait_until([&] {
      seen = read();
      return seen == wanted;
    }, brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(50));
    return seen;
  }
  std::size_t count_in_log(const std::string& text) const {
    const std::string log = server_log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  std::int64_t reboot_audits() {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    if (!database) return -1;
    auto connection = persistence::open_main_database(*database);
    if (!connection) return -1;
    return persistence::query_int64(*connection,
                                    "SELECT COUNT(*) FROM audit_events WHERE actor = 'boss' AND action = "
                                    "'server.reboot' AND target = 'host-os' AND outcome = 'success'")
        .value_or(-1);
  }
  std::filesystem::path ran_ = dir_.path() / "reboot-ran.txt";
  std::filesystem::path code_ = dir_.path() / "reboot-code.txt";
};

// A wrong password runs nothing; a reboot command the host refuses (exit
// code 3) is reported with its code and the server goes on serving; one it
// accepts (exit code 0) reports nothing.
TEST_F(ServeHostRebootTest, TheRebootRunsTheHostsRebootCommandAndARefusalLeavesTheServerRunning) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.remote_admin_ok = true;
    settings.remote_admin_password_hash = persistence::hash_password("rebootpw1").value();
  });
  if (HasFatalFailure()) return;
  const auto script = stand_in();
  reboot_command_.use(script.string());
  testing::write_file(code_, "3\n");
  const int server = serve_admin(testing::free_loopback_port(), logs_.path() / "serve.log");
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  (void)boss.drain(std::chrono::milliseconds(300));
  const std::string refused = "BRELLIX_FORCED_REBOOT_DEGRADED trigger-failed error=reboot command exited with 3\n";
  const std::string stand_in_line = "BRELLIX_TEST_REBOOT_COMMAND program=" + script.string() + "\n";
  boss.send(8128, "wrongpw");
  boss.send(8128, "rebootpw1");
  ASSERT_EQ(wait_for([&] { return count_in_log(refused); }, 1u), 1u) << server_log();
  EXPECT_EQ(count_in_log(stand_in_line), 1u) << server_log();
  EXPECT_EQ(testing::read_file(ran_), "reboot\n") << "one run, with the host command's arguments";
  EXPECT_EQ(reboot_audits(), 1);

  // Still serving: the same session is answered, and a second reboot runs.
  boss.send(214, "");
  EXPECT_TRUE(boss.read_type(214));
  testing::write_file(code_, "0\n");
  boss.send(8128, "rebootpw1");
  EXPECT_EQ(wait_for([&] { return testing::read_file(ran_); }, std::string("reboot\nreboot\n")), "reboot\nreboot\n");
  EXPECT_EQ(wait_for([&] { return reboot_audits(); }, 2), 2);
  stop_server(server);
  EXPECT_EQ(count_in_log(stand_in_line), 2u) << server_log();
  EXPECT_EQ(count_in_log("BRELLIX_FORCED_REBOOT_DEGRADED"), 1u) << server_log();
}

}  // namespace
}  // namespace brellix::entry

// The built program end to end: a data root made by `init`, one Elite
// account written through the account store, then two clients over real
// TCP: logins, a registration by the Elite, a channel conversation, shared
// files and a search, and a server variable; then a clean stop, a kill and a
// restart that keeps what was stored.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testkit/serve_fixture.h"
#include "persistence/accounts/registered_accounts.h"
#include "settings/store/snapshot_load.h"
#include "testkit/wait.h"

namespace brellix::entry {
namespace {

using testing::ClientFrame;
using testing::describe;
using testing::wait_catching_sigterm;
using testing::wait_exit;
using Client = testing::ServeClient;

class ServeEndToEndTest : public testing::ServeFixture {};

TEST_F(ServeEndToEndTest, TwoClientsMeetSearchAndTalkAndTheRootSurvivesAKill) {
  // init makes the data root; the test then stores what the administration
  // would.
  prepare_data_root();
  if (HasFatalFailure()) return;

  const auto log = logs_.path() / "serve.log";
  const int server = serve(log);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(log);

  // The Elite logs in and registers a second user.
  Client boss(port_);
  boss.send(2, "boss bosspass1 6699 \"e2e-client 1.0\" 7");
  auto accepted = boss.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
  ASSERT_FALSE(accepted.empty()) << testing::read_file(log);
  ASSERT_EQ(accepted.back().type, 3) << describe(accepted) << testing::read_file(log);
  // The Elite hears of the registration once the account is stored.
  ASSERT_TRUE(registered(boss, "wren wrenpass1"));

  Client wren(port_);
  wren.send(2, "wren wrenpass1 6700 \"e2e-client 1.0\" 3");
  auto second = wren.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
  ASSERT_FALSE(second.empty()) << testing::read_file(log);
  ASSERT_EQ(second.back().type, 3) << describe(second) << testing::read_file(log);

  // Both join the channel and one speaks to the other.
  // (Login notices, 404 among them, may still arrive before the answer.)
  boss.send(400, "#lobby");
  auto boss_join = boss.read_until([](const ClientFrame& f) { return f.type == 405; });
  ASSERT_FALSE(boss_join.empty());
  ASSERT_EQ(boss_join.back().type, 405) << describe(boss_join);
  wren.send(400, "#lobby");
  auto wren_join = wren.read_until([](const ClientFrame& f) { return f.type == 405; });
  ASSERT_FALSE(wren_join.empty());
  ASSERT_EQ(wren_join.back().type, 405) << describe(wren_join);
  boss.send(402, "#lobby good morning");
  auto heard = wren.read_until([](const ClientFrame& f) { return f.type == 403; });
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back().payload, "#lobby boss good morning") << describe(heard);

  // A private message from Wren reaches the Elite under Wren's name.
  wren.send(205, "boss see you in the lobby");
  auto private_message = boss.read_until([](const ClientFrame& f) { return f.type == 205; });
  ASSERT_FALSE(private_message.empty());
  EXPECT_EQ(private_message.back().payload, "wren see you in the lobby") << describe(private_message);

  // The Elite kicks Wren out of the channel: Wren is told it left, and the
  // channel's speech no longer reaches Wren.
  boss.send(829, "#lobby wren enough");
  auto kicked = wren.read_until([](const ClientFrame& f) { return f.type == 401; });
  ASSERT_FALSE(kicked.empty());
  EXPECT_EQ(kicked.back().type, 401) << describe(kicked);
  EXPECT_EQ(kicked.back().payload, "#lobby") << describe(kicked);
  boss.send(402, "#lobby anyone left");
  auto silence = wren.read_until([](const ClientFrame& f) { return f.type == 403; }, std::chrono::milliseconds(500));
  EXPECT_TRUE(silence.empty() || silence.back().type != 403) << describe(silence);

  // Wren shares two files; the Elite's search finds them under Wren's name.
  wren.send(100, R"("C:\music\sunrise song.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  wren.send(100, R"("C:\music\sunrise live.mp3" 0123456789abcdef0123456789abcdef 5000000 128 44100 300)");
  // Nothing comes back for a file that was taken (a refusal would be a 404).
  auto shared = wren.read_until([](const ClientFrame&) { return false; }, std::chrono::milliseconds(300));
  std::vector<ClientFrame> results;
  std::vector<ClientFrame> answer;
  (void)brellix::testing::wait_until(
      [&] {
        results.clear();
        boss.send(200, R"(FILENAME CONTAINS "sunrise" MAX_RESULTS 10)");
        answer = boss.read_until([](const ClientFrame& f) { return f.type == 202; });
        for (const auto& frame : answer) {
          if (frame.type == 201) results.push_back(frame);
        }
        // An answer without its end is a failure at once.
        return answer.empty() || answer.back().type != 202 || results.size() >= 2;
      },
      brellix::testing::kDefaultWaitBound, brellix::testing::kRequestPollInterval);
  ASSERT_FALSE(answer.empty());
  ASSERT_EQ(answer.back().type, 202) << describe(answer) << describe(shared) << testing::read_file(log);
  ASSERT_EQ(results.size(), 2u) << describe(shared) << testing::read_file(log);
  for (const auto& result : results) {
    EXPECT_NE(result.payload.find("sunrise"), std::string::npos) << result.payload;
    EXPECT_NE(result.payload.find(" wren "), std::string::npos) << result.payload;
  }

  // A server variable set by the Elite.
  boss.send(810, "stats_delay 120");
  (void)boss.read_until([](const ClientFrame&) { return false; }, std::chrono::milliseconds(500));

  // With registered users only, a stranger is refused and the operators'
  // wallop tells the Elite who it was.
  boss.send(810, "registered_only on");
  (void)boss.read_until([](const ClientFrame&) { return false; }, std::chrono::milliseconds(300));
  Client stranger(port_);
  stranger.send(2, "stranger strangerpass 6701 \"e2e-client 1.0\" 3");
  auto refused = stranger.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().type, 0) << describe(refused);
  auto told = boss.read_until([](const ClientFrame& f) { return f.payload.find("stranger") != std::string::npos; });
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().type, 404) << describe(told);
  EXPECT_NE(told.back().payload.find("=stranger / IP=127.0.0.1 / "), std::string::npos) << describe(told);
  boss.send(810, "registered_only off");
  (void)boss.read_until([](const ClientFrame&) { return false; }, std::chrono::milliseconds(300));

  // A clean stop.
  ASSERT_TRUE(wait_catching_sigterm(server));
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0) << testing::read_file(log);
  EXPECT_EQ(testing::read_file(log).find("BRELLIX_SHUTDOWN_DEGRADED"), std::string::npos) << testing::read_file(log);

  // Killed outright, the next run keeps the accounts and the variable and
  // removes the dead run's folder.
  const auto killed_log = logs_.path() / "killed.log";
  const int killed = serve(killed_log);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(killed_log);
  ::kill(killed, SIGKILL);
  EXPECT_EQ(wait_exit(killed), 128 + SIGKILL);
  const auto restarted_log = logs_.path() / "restarted.log";
  const int restarted = serve(restarted_log);
  ASSERT_TRUE(wait_accepting()) << testing::read_file(restarted_log);
  ASSERT_TRUE(wait_catching_sigterm(restarted));
  EXPECT_NE(testing::read_file(restarted_log).find("BRELLIX_SHARE_TEMP_STALE_CLEANUP removed=1"), std::string::npos)
      << testing::read_file(restarted_log);
  Client again(port_);
  again.send(2, "wren wrenpass1 6700 \"e2e-client 1.0\" 3");
  auto back = again.read_until([](const ClientFrame& f) { return f.type == 3 || f.type == 0; });
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back().type, 3) << describe(back);
  ::kill(restarted, SIGTERM);
  EXPECT_EQ(wait_exit(restarted), 0) << testing::read_file(restarted_log);

  auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
  ASSERT_TRUE(database);
  auto stored = settings::load_or_bootstrap_settings_snapshot(*database, "e2e.example");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->settings.stats_push_secs, 120u);
  auto wren_account = persistence::find_registered_user_by_key(*database, "wren");
  ASSERT_TRUE(wren_account && *wren_account);
}

}  // namespace
}  // namespace brellix::entry

// The built program's gates on download requests over real TCP: a user in
// no channel is told to join one while the membership gate is on, a user
// whose balance is down at the negative limit is refused with the points
// text, a user past the request-rate allowance is dropped without a word
// (the block method; queue requests sent as private messages count on the
// same allowance) or disconnected and kept out for the reconnect window (the
// ban method), and an accepted download reaches the operation log.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "points/point_repository.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;

constexpr std::string_view kTune = R"(boss "C:\share\tune.mp3")";

class ServeTransferGatesTest : public brellix::testing::ServeFixture {
 protected:
  ::testing::AssertionResult joins_lobby(ServeClient& client) {
    client.send(400, "#lobby");
    auto frames = client.read_until([](const ClientFrame& f) { return f.type == 405; });
    if (frames.empty() || frames.back().type != 405) {
      return ::testing::AssertionFailure() << "no join:\n" << describe(frames) << server_log();
    }
    return ::testing::AssertionSuccess();
  }
  // A 404 of exactly `text` arrives, right after the 609 echo of the
  // request (other texts, such as the login greeting, may come first).
  ::testing::AssertionResult refused_with(ServeClient& client, std::string_view request, const std::string& text) {
    auto frames = client.read_until([&text](const ClientFrame& f) { return f.type == 404 && f.payload == text; });
    if (frames.size() < 2 || frames.back().payload != text) {
      return ::testing::AssertionFailure() << "not refused with \"" << text << "\":\n" << describe(frames);
    }
    const auto& echo = frames[frames.size() - 2];
    if (echo.type != 609 || echo.payload != request) {
      return ::testing::AssertionFailure() << "no 609 echo before the text:\n" << describe(frames);
    }
    return ::testing::AssertionSuccess();
  }
  // Waits until the operation log holds a line with every one of `parts`.
  std::optional<std::string> logged_operation(const std::vector<std::string>& parts) {
    const auto path = root_ / "logs" / "operations.jsonl";
    std::optional<std::string> found;
    (void)brellix::testing::wait_until(
        [&] {
          const auto text = brellix::testing::read_file(path);
          std::size_t start = 0;
          while (start < text.size()) {
            const auto end = std::min(text.find('\n', start), text.size());
            const auto line = text.substr(start, end - start);
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) {
              found = line;
              return true;
            }
            start = end + 1;
          }
          return false;
        },
        brellix::testing::kDefaultWaitBound, 100ms);
    return found;
  }
};

TEST_F(ServeTransferGatesTest, DownloadRequestsPassTheGatesAndAcceptedOnesAreLogged) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.force_enter.membership_gate_enabled = true;
    settings.transfer_request_limit_enabled = true;
    settings.transfer_request_count = 3;
    settings.transfer_request_window_minutes = 10;
    settings.transfer_request_block_method = settings::TransferRequestBlockMethod::Block;
  });
  if (HasFatalFailure()) return;
  {
    // No grant at login, so the balances below stand: Wren can pay, Penny
    // is at the limit (0 with the default negative limit 0).
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    auto stored = points::read_points_settings(*database);
    ASSERT_TRUE(stored);
    auto changed = stored->settings;
    changed.enabled = true;
    changed.initial_grant = 0;
    changed.channel_message_credit = 7;
    ASSERT_TRUE(points::write_points_settings(*database, static_cast<std::uint64_t>(stored->revision), changed));
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "wren", "wrenpass1", 1));
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "penny", "pennypass1", 1));
    auto connection = persistence::open_main_database(*database);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch(
        "UPDATE point_accounts SET balance = 100 WHERE user_id = (SELECT id FROM users WHERE username = 'wren');"
        "UPDATE point_accounts SET balance = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'penny');"));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  boss.send(100, R"("C:\share\tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  ServeClient wren(port_);
  ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3"));
  ServeClient penny(port_);
  ASSERT_TRUE(logged_in(penny, "penny pennypass1 6701 \"e2e-client 1.0\" 3"));

  // Membership: in no channel yet, Wren is told to join one; the refused
  // request is not counted by the rate limit.
  wren.send(203, kTune);
  EXPECT_TRUE(refused_with(wren, kTune, "Join a channel before searching or downloading.")) << server_log();
  ASSERT_TRUE(joins_lobby(wren));
  ASSERT_TRUE(joins_lobby(penny));

  // Points: Penny's balance is at the limit. Her (empty) share list may
  // still be on its way to the share writer on a busy machine: that refusal
  // is asked again. The writer takes the sessions in login order, so Wren's
  // is settled too once Penny's is.
  const std::string settling =
      "Your shared files are still being registered. Search and download are unavailable until registration finishes.";
  // Her login's balance notice ("Current points: ...") is written once the
  // login's later steps reach it, which on a loaded machine can be after her
  // join: it is not the answer.
  std::vector<ClientFrame> answer;
  (void)brellix::testing::wait_until(
      [&] {
        penny.send(203, kTune);
        answer = penny.read_until(
            [](const ClientFrame& f) { return f.type == 404 && !f.payload.starts_with("Current points: "); });
        return answer.empty() || answer.back().payload != settling;
      },
      brellix::testing::kDefaultWaitBound, 100ms);
  ASSERT_FALSE(answer.empty()) << server_log();
  EXPECT_EQ(answer.back().payload, "Not enough points to download. Talk in a channel: each message adds 7 points")
      << describe(answer) << server_log();

  // Wren has three requests in the window, and a queue request sent as a
  // private message counts as one: it reaches the Elite, then two downloads
  // do, and the Elite accepts the first (which is recorded).
  wren.send(205, "boss //WantQueue");
  auto queued = boss.read_type(205);
  ASSERT_TRUE(queued) << server_log();
  EXPECT_EQ(queued->payload, "wren //WantQueue");
  wren.send(203, kTune);
  auto asked = boss.read_type(607);
  ASSERT_TRUE(asked) << server_log();
  EXPECT_EQ(asked->payload, R"(wren "C:\share\tune.mp3" 3)");
  boss.send(608, R"(wren "C:\share\tune.mp3")");
  auto told = wren.read_type(204);
  ASSERT_TRUE(told) << server_log();
  wren.send(203, kTune);
  EXPECT_TRUE(boss.read_type(607)) << "the third request is within the allowance";

  // The fourth starts the block, and the block holds for queue requests
  // too: the Elite is asked nothing more and Wren hears nothing, while a
  // plain private message still goes through.
  wren.send(203, kTune);
  wren.send(205, "boss //WantQueue");
  wren.send(205, "boss hello");
  auto after_block = boss.read_until([](const ClientFrame& f) { return f.type == 205 && f.payload == "wren hello"; });
  ASSERT_FALSE(after_block.empty()) << server_log();
  ASSERT_EQ(after_block.back().payload, "wren hello") << describe(after_block);
  auto later = boss.drain(1000ms);
  after_block.insert(after_block.end(), later.begin(), later.end());
  for (const auto& frame : after_block) {
    EXPECT_NE(frame.type, 607) << describe(after_block);
    EXPECT_NE(frame.payload, "wren //WantQueue") << describe(after_block);
  }
  const auto wren_heard = wren.drain(300ms);
  for (const auto& frame : wren_heard) {
    EXPECT_TRUE(frame.type != 609 && frame.type != 404 && frame.type != 206) << describe(wren_heard);
  }

  const auto record = logged_operation({"transfer.accepted", "\"boss\"", "wren", "tune.mp3", "local_local"});
  ASSERT_TRUE(record) << brellix::testing::read_file(root_ / "logs" / "operations.jsonl");
  EXPECT_NE(record->find("\"transfer\""), std::string::npos) << *record;
  EXPECT_EQ(record->find("C:"), std::string::npos) << "the file's base name only: " << *record;

  ASSERT_TRUE(brellix::testing::wait_catching_sigterm(server));
  ::kill(server, SIGTERM);
  EXPECT_EQ(brellix::testing::wait_exit(server), 0) << server_log();
}

// With the ban method at 0 minutes, the flooder is disconnected without a
// stored ban, and its address is kept for the reconnect cooldown: logging
// straight back in is refused as reconnecting too fast.
TEST_F(ServeTransferGatesTest, ADisconnectedFlooderIsKeptOutForTheReconnectWindow) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.reconnect_cooldown_enabled = true;
    settings.transfer_request_limit_enabled = true;
    settings.transfer_request_count = 1;
    settings.transfer_request_window_minutes = 10;
    settings.transfer_request_block_method = settings::TransferRequestBlockMethod::Ban;
    settings.transfer_request_ban_minutes = 0;
  });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "wren", "wrenpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // The remembered addresses are kept per 180-second window of the clock:
  // the flood and the second login fall in one.
  const auto into_window = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(180);
  if (into_window > std::chrono::seconds(170)) std::this_thread::sleep_for(std::chrono::seconds(181) - into_window);

  ServeClient boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  boss.send(100, R"("C:\share\tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  {
    ServeClient wren(port_);
    ASSERT_TRUE(logged_in(wren, "wren wrenpass1 6700 \"e2e-client 1.0\" 3"));
    ASSERT_TRUE(joins_lobby(wren));
    // One request is allowed; the next ends the flooder's connection (a
    // request the share settling refuses may come first).
    bool closed = false;
    for (int sent = 0; sent < 20 && !closed; ++sent) {
      wren.send(203, kTune);
      try {
        (void)wren.drain(300ms);
      } catch (const boost::system::system_error&) {
        closed = true;
      }
    }
    ASSERT_TRUE(closed) << "the flooder stays connected\n" << server_log();
  }
  ServeClient again(port_);
  again.send(2, "wren wrenpass1 6700 \"e2e-client 1.0\" 3");
  auto answer = again.read_until(brellix::testing::is_login_answer);
  ASSERT_FALSE(answer.empty()) << server_log();
  EXPECT_EQ(answer.back().type, 0) << describe(answer);
  EXPECT_EQ(answer.back().payload, "reconnecting too fast") << describe(answer);
  stop_server(server);
}

}  // namespace
}  // namespace brellix::features

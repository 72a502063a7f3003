// Login consent in the built program over real TCP: with consent on, every
// login is sent the notice from the login notices' sender; a private
// message to that name is the user's answer, which nobody answers back. Wrong phrases are counted and
// the second bans for an hour; until a user has agreed, channel text is
// refused as from a muzzled user, a search answers only its end and a
// download request or a direct browse reaches nobody. A user who types the phrase is recorded
// and may then talk, search and download.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "persistence/sqlite.h"
#include "testkit/serve_fixture.h"
#include "testkit/wait.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using brellix::testing::ClientFrame;
using brellix::testing::describe;
using brellix::testing::ServeClient;

constexpr std::string_view kTune = R"(boss "C:\share\tune.mp3")";
constexpr std::string_view kNotice = "LoginIMBot Send I AGREE to LoginIMBot to use this server.\r\nThank you.";

class ServeConsentTest : public brellix::testing::ServeFixture {
 protected:
  // The login is accepted and the consent notice follows it.
  ::testing::AssertionResult logged_in_and_asked(ServeClient& client, const std::string& login) {
    auto accepted = logged_in(client, login);
    if (!accepted) return accepted;
    auto frames = client.read_until([](const ClientFrame& f) { return f.type == 205; });
    if (frames.empty() || frames.back().type != 205 || frames.back().payload != kNotice) {
      return ::testing::AssertionFailure() << "no consent notice:\n" << describe(frames) << server_log();
    }
    return ::testing::AssertionSuccess();
  }
  // Sends `text` to the consent name and waits until the user's consent
  // row shows it; no user of that name is online, and the reply that the
  // consent took is answered with nothing (no "is not online").
  ::testing::AssertionResult answers(ServeClient& client, const std::string& user, const std::string& text) {
    const auto state = [&] {
      return std::to_string(consent_column("approved_at", user)) + "/" + std::to_string(consent_column("mistyped", user));
    };
    const auto before = state();
    client.send(205, "LoginIMBot " + text);
    if (!brellix::testing::wait_until([&] { return state() != before; }, brellix::testing::kDefaultWaitBound, 50ms)) {
      return ::testing::AssertionFailure() << "the answer was not recorded:\n" << server_log();
    }
    for (const auto& frame : client.drain(300ms)) {
      if (frame.payload.find("LoginIMBot") != std::string::npos) {
        return ::testing::AssertionFailure() << "the answer was answered: " << frame.type << " " << frame.payload;
      }
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult joins_lobby(ServeClient& client) {
    client.send(400, "#lobby");
    auto frames = client.read_until([](const ClientFrame& f) { return f.type == 405; });
    if (frames.empty() || frames.back().type != 405) {
      return ::testing::AssertionFailure() << "no join:\n" << describe(frames) << server_log();
    }
    return ::testing::AssertionSuccess();
  }
  // One column of the user's consent row, -1 when NULL, -2 without a row.
  std::int64_t consent_column(const std::string& column, const std::string& user) {
    auto connection = persistence::open_main_database_file(root_ / "main.sqlite");
    EXPECT_TRUE(connection);
    if (!connection) return -3;
    auto value = persistence::query_int64(
        *connection, "SELECT coalesce((SELECT coalesce(" + column +
                         ", -1) FROM login_consent WHERE CAST(subject_key AS TEXT) = '" + user + "'), -2)");
    EXPECT_TRUE(value);
    return value.value_or(-3);
  }
  // The search's frames up to its end.
  std::vector<ClientFrame> search(ServeClient& client) {
    client.send(200, R"(FILENAME CONTAINS "tune" MAX_RESULTS 10)");
    return client.read_until([](const ClientFrame& f) { return f.type == 202; });
  }
  static bool has_type(const std::vector<ClientFrame>& frames, std::uint16_t type) {
    for (const auto& frame : frames) {
      if (frame.type == type) return true;
    }
    return false;
  }
};

TEST_F(ServeConsentTest, UsersAreAskedCountedBannedAndServedOnceTheyAgree) {
  prepare_data_root([](settings::OpenNapSettings& settings) {
    settings.protocol_locale = settings::ProtocolLocale::En;
    settings.login_notice_enabled = false;
    settings.consent.enabled = true;
    settings.consent.body = "Send {phrase} to LoginIMBot to use this server.\nThank you.";
    settings.consent.accept_phrase = "I AGREE";
    settings.consent.chat_block = true;
    settings.consent.transfer_block = true;
    settings.consent.mistype_ban_enabled = true;
    settings.consent.mistype_ban_attempts = 2;
    settings.consent.mistype_ban_hours = 1;
  });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "carol", "carolpass1", 1));
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "dave", "davepass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // The Elite agrees and shares a file.
  ServeClient boss(port_);
  ASSERT_TRUE(logged_in_and_asked(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  ASSERT_TRUE(answers(boss, "boss", "I AGREE"));
  EXPECT_GT(consent_column("approved_at", "boss"), 0);
  boss.send(100, R"("C:\share\tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  ASSERT_TRUE(joins_lobby(boss));

  // Carol has not agreed: her channel text and emote are refused as a
  // muzzled user's and reach nobody; her search ends empty.
  ServeClient carol(port_);
  ASSERT_TRUE(logged_in_and_asked(carol, "carol carolpass1 6700 \"e2e-client 1.0\" 3"));
  ASSERT_TRUE(joins_lobby(carol));
  for (const auto& [type, payload] : {std::pair<std::uint16_t, std::string>{402, "#lobby hello"},
                                      std::pair<std::uint16_t, std::string>{824, "#lobby \"waves\""}}) {
    carol.send(type, payload);
    auto refused = carol.read_until([](const ClientFrame& f) { return f.type == 404 && f.payload == "You are muzzled"; });
    ASSERT_FALSE(refused.empty()) << type << "\n" << server_log();
    EXPECT_EQ(refused.back().payload, "You are muzzled") << type << "\n" << describe(refused);
  }
  auto heard = boss.drain(500ms);
  for (const auto& frame : heard) {
    EXPECT_FALSE((frame.type == 403 || frame.type == 824) && frame.payload.starts_with("#lobby carol "))
        << describe(heard);
  }
  auto empty = search(carol);
  ASSERT_FALSE(empty.empty());
  EXPECT_EQ(empty.back().type, 202) << describe(empty);
  EXPECT_FALSE(has_type(empty, 201)) << describe(empty);

  // Two wrong phrases: counted, and the second bans her for an hour.
  ASSERT_TRUE(answers(carol, "carol", "no thanks"));
  EXPECT_EQ(consent_column("mistyped", "carol"), 1);
  EXPECT_EQ(consent_column("banned_until", "carol"), -1);
  EXPECT_EQ(consent_column("approved_at", "carol"), -1);
  ASSERT_TRUE(answers(carol, "carol", "I DISAGREE"));
  EXPECT_EQ(consent_column("mistyped", "carol"), 2);
  const auto ban_left = consent_column("banned_until", "carol") - static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GT(ban_left, 3600 - 60);
  EXPECT_LE(ban_left, 3600);
  empty = search(carol);
  EXPECT_FALSE(has_type(empty, 201)) << describe(empty);

  // Dave is refused a download until he agrees.
  ServeClient dave(port_);
  ASSERT_TRUE(logged_in_and_asked(dave, "dave davepass1 6701 \"e2e-client 1.0\" 3"));
  // A direct browse is a browse: his request to browse the Elite reaches
  // nobody either, and he gets no answer.
  dave.send(203, kTune);
  dave.send(640, "boss");
  auto not_asked = boss.drain(1000ms);
  EXPECT_FALSE(has_type(not_asked, 607)) << describe(not_asked);
  EXPECT_FALSE(has_type(not_asked, 640)) << describe(not_asked);
  auto unanswered = dave.drain(200ms);
  EXPECT_FALSE(has_type(unanswered, 642)) << describe(unanswered);
  ASSERT_TRUE(answers(dave, "dave", "I AGREE"));
  EXPECT_GT(consent_column("approved_at", "dave"), 0);
  EXPECT_EQ(consent_column("mistyped", "dave"), 0);
  EXPECT_EQ(consent_column("banned_until", "dave"), -1);

  // Now he is served: his search finds the Elite's file (once the share
  // list has settled), his text reaches the channel and his download
  // request reaches the Elite.
  std::vector<ClientFrame> results;
  const bool found = brellix::testing::wait_until(
      [&] {
        results = search(dave);
        return has_type(results, 201);
      },
      brellix::testing::kDefaultWaitBound, 500ms);
  EXPECT_TRUE(found) << describe(results) << server_log();
  ASSERT_TRUE(joins_lobby(dave));
  dave.send(402, "#lobby hello");
  auto spoken = carol.read_until([](const ClientFrame& f) { return f.type == 403 && f.payload.find("dave") != std::string::npos; });
  ASSERT_FALSE(spoken.empty()) << server_log();
  EXPECT_EQ(spoken.back().payload, "#lobby dave hello") << describe(spoken);
  dave.send(203, kTune);
  auto asked = boss.read_type(607);
  ASSERT_TRUE(asked) << server_log();
  EXPECT_EQ(asked->payload, R"(dave "C:\share\tune.mp3" 3)");
  dave.send(640, "boss");
  auto browse = boss.read_type(640);
  ASSERT_TRUE(browse) << server_log();
  EXPECT_EQ(browse->payload, "dave");

  stop_server(server);
}

}  // namespace
}  // namespace brellix::features

// The built program end to end, for every client message type the message
// table hands on: one row per type, a frame in and the first answer out (or
// the silence the type answers with), sent in turn by one logged-in client
// over TCP. Each row ends with an echo probe (type 4), which the session
// answers only after the row's command has ended, so the frames before it
// are the row's answer. A type that no handler takes any more shows in the
// server's log ("BRELLIX_COMMAND_UNHANDLED", "BRELLIX_UNKNOWN_FRAME_DROPPED")
// and fails its row.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "features/command/message_catalogue.h"
#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

// A root nobody shares: 64 lower-case hexadecimal digits.
constexpr std::string_view kUnsharedRoot = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct ClientMessageRow {
  std::uint16_t type;
  std::string payload;
  // The first answer's type, none for a type that answers with silence.
  std::optional<std::uint16_t> answer;
  // What the first answer's payload starts with.
  std::string starts = {};
  // Sent by the User "ann" rather than the Elite "boss".
  bool by_user = false;
};

class ServeClientMessagesTest : public brellix::testing::ServeFixture {};

// A row for each client message type of the command table: what is sent,
// by whom, and the first answer or the silence that follows.
std::vector<ClientMessageRow> client_message_rows() {
  const std::string tune = R"("C:\share\tune.mp3")";
  return {
      // Sharing. Share-list changes answer nothing.
      {100, tune + " 0123456789abcdef0123456789abcdef 4000000 192 44100 240", std::nullopt},
      {870, R"("C:\more\" "song.mp3" 0123456789abcdef0123456789abcdef 3000000 128 44100 200)", std::nullopt},
      {10300, R"("C:\more\clip.avi" 5000000 0123456789abcdef0123456789abcdef video/x-msvideo)", std::nullopt},
      {200, "FILENAME CONTAINS \"nothing-matches-this\"", 202},
      {211, "boss", 212, "boss \"C:\\share\\tune.mp3\" "},
      {9274, "find " + std::string(kUnsharedRoot), 9275, "end " + std::string(kUnsharedRoot) + " 0"},
      {102, R"("C:\more\song.mp3")", std::nullopt},
      {110, "", std::nullopt},
      // Whois and user lists.
      {603, "ann", 604, "ann \"User "},
      {10121, "nobody", 404, "User is not currently online."},
      {207, "ann", 301, "ann"},
      {208, "ann", std::nullopt},
      {303, "ann", std::nullopt},
      {600, "ann", 601, "ann 3"},
      {831, "", 832, "Console-"},
      {10203, "", 10203, "ERROR ANNOUNCE "},
      // Messaging.
      {205, "ann hello", std::nullopt},
      {8121, "ann hello", std::nullopt},
      {627, "all hear this", 627, "boss all hear this"},
      {628, "news", 628, "boss news"},
      {320, "", 320, "0"},
      {322, "nobody", 322, "nobody"},
      {323, "nobody", 323, "nobody"},
      {326, "", 326, "0"},
      {751, "ann", std::nullopt},
      {752, "ann", std::nullopt},
      {626, "ann", std::nullopt},
      {821, "nobody elsewhere 8888", 404, "user nobody is not online"},
      {822, "nobody elsewhere", 404, "user nobody is not online"},
      {10500, "help", std::nullopt},
      {10501, "help", std::nullopt},
      {10502, "help", 404, "wrong number of arguments"},
      {10503, "help", 404, "wrong number of arguments"},
      {10504, "help", 205, "MsgServ Deleted every message."},
      // Channels.
      {617, "", 618, "#lobby 2 welcome"},
      {827, "", 828, "#lobby 2 "},
      {830, "#lobby", 825, "#lobby boss "},
      {410, "#lobby a new topic", 410, "#lobby a new topic"},
      {823, "#lobby", 404, "wrong number of arguments"},
      {826, "#lobby", 404, "wrong number of arguments"},
      {402, "#lobby hello all", 403, "#lobby boss hello all"},
      {403, "#lobby hello again", 403, "#lobby boss hello again"},
      {824, "#lobby \"waves\"", 824, "#lobby boss \"waves\""},
      {10208, "#lobby notice text", 403, "#lobby ops/boss notice text"},
      {8118, "ann \"text\"", 404, "no such channel"},
      {430, "#lobby nobody", 404, "no such channel"},
      {10210, "#lobby nobody", 404, "No such user"},
      {432, "", std::nullopt},
      {10209, "#lobby", 404, "mode for channel #lobby "},
      {420, "#lobby", 420, "#lobby"},
      {422, "#lobby nobody", 404, "boss banned nobody!* on #lobby"},
      // The unban names the ban as it was typed: "nobody" takes "nobody!*"
      // away, and a second time finds nothing.
      {423, "#lobby nobody", 404, "boss unbanned nobody on #lobby"},
      {423, "#lobby nobody", 404, "channel unban failed: no such ban"},
      {422, "#lobby nobody", 404, "boss banned nobody!* on #lobby"},
      {424, "#lobby", 404, "boss cleared the ban list on #lobby"},
      {8111, "#lobby nobody", 404, "user nobody is not online"},
      {10204, "#lobby nobody", 404, "boss opped nobody on channel #lobby."},
      {10205, "#lobby nobody", 404, "boss deopped nobody on channel #lobby."},
      {10211, "#lobby nobody", 404, "Channel #lobby is not moderated."},
      {10212, "#lobby nobody", 404, "Channel #lobby is not moderated."},
      {829, "#lobby nobody", 404, "No such user"},
      {8114, "#made", 404, "Elite boss created channel #made."},
      {10207, "#made", 404, "boss dropped channel #made: "},
      {401, "#lobby", 401, "#lobby"},
      {400, "#lobby", 405, "#lobby"},
      {820, "#lobby", 407, "#lobby ann "},
      // Transfer.
      {203, "nobody " + tune, 206, "nobody " + tune},
      {500, "nobody " + tune, 206, "nobody " + tune},
      {608, "nobody " + tune, 404, "user nobody is not online"},
      {609, "nobody " + tune, 404, "user nobody is not online"},
      {619, "nobody " + tune + " 3", 404, "user nobody is not online"},
      {640, "nobody", 642, "nobody \"user nobody is not online\""},
      {641, "nobody", 642, "nobody \"user nobody is not online\""},
      {218, "", std::nullopt},
      {219, "", std::nullopt},
      {220, "", std::nullopt},
      {221, "", std::nullopt},
      {8112, "", 404, "wrong number of arguments"},
      {8113, "", 404, "user  is not online"},
      // The counters answer names the user as registered, not as typed.
      {8113, "ANN", 8113, "ann "},
      // Server administration.
      // Within the message-of-the-day interval after the login: nothing.
      {621, "", std::nullopt},
      {214, "", 214, "3 3 "},
      {801, "", 404, "--"},
      {10112, "", 10112},
      {10115, "", 10115},
      {10118, "", 10118},
      {10119, "", 404, "user  is not online"},
      {10120, "1", 404, "ping all servers failed: no linked servers"},
      {750, "", 404, "Invalid arguments"},
      {8115, "list", 404, "Friend:"},
      {8109, "", 404, "e2e.example "},
      {810, "max_connections", 404, "No such variable."},
      {8126, "", std::nullopt},
      {8127, "", std::nullopt},
      {8128, "", 404, "permission denied"},
      {800, "", 404, "permission denied", true},
      {8104, "", 404, "permission denied", true},
      {8105, "", 404, "permission denied", true},
      {8106, "", 404, "permission denied", true},
      {8107, "", 404, "permission denied", true},
      {8122, "", 8122},
      {8123, "", 8123},
      {8119, "", 404, "e2e.example "},
      {613, "nobody 6699", 404, "user nobody is not online"},
      {625, "nobody 3", 404, "user nobody is not online"},
      {700, "3", std::nullopt},
      {703, "6699", std::nullopt},
      {652, "", 404, "boss has cloaked"},
      {8125, "newlinkpass", 404, "permission denied"},
      {10100, "nowhere.example 8888", 404, "No such server."},
      {10101, "nowhere.example", 404, "No such server."},
      {10110, "nowhere.example", 404, "No such server."},
      {10111, "nowhere.example", 404, "No such server."},
      // Accounts and moderation, aimed at a name nobody holds.
      {701, "anewpass1", 404, "password changed"},
      {753, "nobody anewpass1", 404, "user nobody is not online"},
      {606, "nobody 1", 404, "No such user"},
      {10200, "fresh freshpass1 1", 404, "boss registered an account for \"fresh\""},
      {8124, "nobody", std::nullopt},
      {610, "nobody", 404, "user nobody is not online"},
      {611, "nobody", std::nullopt},
      {622, "nobody", 404, "No such user"},
      {623, "nobody", 404, "No such user"},
      {8108, "nobody", 404, "No such user"},
      // A mask with a blank lists quoted, so that the row keeps its five fields.
      {612, "\"two words\" spaced", 404, "<boss> banned two words for 31d 0h 0m 0s: spaced"},
      {615, "", 616, "\"two words\" * \"spaced\" "},
      {614, "\"two words\"", 404, "boss removed ban on two words (spaced): "},
      {612, "nobody flooding", 404, "<boss> banned nobody for 31d 0h 0m 0s: flooding"},
      {615, "", 616, "nobody * \"flooding\" "},
      {8117, "nobody 0 calm", 404, "boss changed ban expiration time for nobody to never"},
      {614, "nobody", 404, "boss removed ban on nobody (calm): "},
      {8116, "nobody2 3600 again", 404, "<boss> banned nobody2 for 1h 0m 0s: again"},
      {8120, "nobody wrongpass", 404, "user nobody is not online"},
  };
}

TEST_F(ServeClientMessagesTest, EveryCataloguedTypeAnswersAsBefore) {
  prepare_data_root([](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
  if (HasFatalFailure()) return;
  {
    auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
    ASSERT_TRUE(database);
    ASSERT_TRUE(brellix::testing::register_test_account(*database, "ann", "annpass1", 1));
  }
  log_ = logs_.path() / "serve.log";
  const int server = serve(log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_accepting()) << server_log();

  // The Elite agrees the hash extension before it logs in.
  Client boss(port_);
  boss.send(9200, "1 9274 9203");
  const auto granted = boss.read_type(9201);
  ASSERT_TRUE(granted) << server_log();
  ASSERT_EQ(granted->payload, "1 9274 9203");
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6700 \"e2e-client 1.0\" 3"));
  for (Client* client : {&boss, &ann}) {
    client->send(400, "#lobby");
    ASSERT_FALSE(client->read_until([](const ClientFrame& f) { return f.type == 405; }).empty());
  }
  (void)boss.drain(300ms);
  (void)ann.drain(300ms);

  const std::vector<ClientMessageRow> rows = client_message_rows();

  std::size_t probe = 0;
  std::set<std::uint16_t> sent;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.type) + " " + row.payload);
    sent.insert(row.type);
    Client& client = row.by_user ? ann : boss;
    if (row.by_user) {
      // What reached the User meanwhile goes before the row.
      const std::string flush = "flush " + std::to_string(++probe);
      ann.send(4, flush);
      ASSERT_FALSE(ann.read_until([&flush](const ClientFrame& f) { return f.type == 4 && f.payload == flush; }).empty());
    }
    client.send(row.type, row.payload);
    const std::string mark = "probe " + std::to_string(++probe);
    client.send(4, mark);
    std::vector<ClientFrame> frames;
    try {
      frames = client.read_until([&mark](const ClientFrame& f) { return f.type == 4 && f.payload == mark; });
    } catch (const boost::system::system_error& closed) {
      FAIL() << "the session ended: " << closed.what() << "\n" << server_log();
    }
    ASSERT_FALSE(frames.empty()) << "the session stalled\n" << server_log();
    ASSERT_EQ(frames.back().payload, mark) << describe(frames) << server_log();
    frames.pop_back();
    if (!row.answer) {
      EXPECT_TRUE(frames.empty()) << describe(frames);
      continue;
    }
    if (frames.empty()) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(frames.front().type, *row.answer) << describe(frames);
    EXPECT_TRUE(frames.front().payload.starts_with(row.starts)) << describe(frames);
  }

  // Every type of the message table has its row.
  for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
    if (catalogue_row(static_cast<std::uint16_t>(type))) {
      EXPECT_TRUE(sent.contains(static_cast<std::uint16_t>(type))) << type;
    }
  }

  const auto log = server_log();
  for (std::uint16_t type : sent) {
    const std::string tail = "message_type=" + std::to_string(type);
    for (std::string_view event : {"BRELLIX_COMMAND_UNHANDLED ", "BRELLIX_UNKNOWN_FRAME_DROPPED "}) {
      for (auto at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) {
        const auto line = log.substr(at, log.find('\n', at) - at);
        EXPECT_FALSE(line.ends_with(tail)) << line;
      }
    }
  }
  stop_server(server);
}

}  // namespace
}  // namespace brellix::features

// The built program end to end, for answers of the command executor that a
// client sees: which hotlist names are taken, the unknown-command line with
// the word in lower case, the debug report's registry figures, the notices a
// channel operator or voice change sends a target outside the channel, the
// kick notice, and the ghost command and the login of an account imported
// with its old server's credential, MsgServ's password change, the refusals
// of the point share block, and the connections the statistics report counts.
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <string>

#include "persistence/accounts/tolvane_cryptid.h"
#include "points/point_repository.h"
#include "testkit/serve_fixture.h"
#include "settings/settings_enums.h"

namespace brellix::features {
namespace {

using brellix::testing::ClientFrame;
using brellix::testing::describe;
using Client = brellix::testing::ServeClient;

class ServeCommandRepliesTest : public brellix::testing::ServeFixture {
 protected:
  void start(const std::function<void(const persistence::MainDatabase&)>& accounts = {}) {
    prepare_data_root([](settings::OpenNapSettings& settings) { settings.protocol_locale = settings::ProtocolLocale::En; });
    if (HasFatalFailure()) return;
    {
      auto database = persistence::open_and_migrate_main_database(root_ / "main.sqlite");
      ASSERT_TRUE(database);
      ASSERT_TRUE(brellix::testing::register_test_account(*database, "ann", "annpass1", 1));
      if (accounts) accounts(*database);
    }
    const auto log = logs_.path() / "serve.log";
    ASSERT_GT(serve_admin(brellix::testing::free_loopback_port(), log), 0);
    ASSERT_TRUE(wait_accepting()) << server_log();
  }
  // The frames up to the first of `type`, which must come.
  static std::vector<ClientFrame> until_type(Client& client, std::uint16_t type) {
    return client.read_until([type](const ClientFrame& f) { return f.type == type; });
  }
};

TEST_F(ServeCommandRepliesTest, HotlistNamesUnknownWordsTheDebugReportAndNoticesToTargetsOutsideTheChannel) {
  start();
  if (HasFatalFailure()) return;
  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6700 \"e2e-client 1.0\" 3"));
  (void)boss.drain(std::chrono::milliseconds(300));
  (void)ann.drain(std::chrono::milliseconds(300));

  // Hotlist names follow the login's rules: a reserved word, and in the
  // default strict name mode a full-width letter, are refused with 302; a
  // user who is online is accepted and reported.
  struct HotlistCase {
    std::string name;
    std::uint16_t answer;
  };
  const HotlistCase hotlist[] = {{"operserv", 302}, {"Console", 302}, {"\x82\x81", 302}, {"ann", 301}};
  for (const auto& item : hotlist) {
    boss.send(207, item.name);
    auto answer = boss.read_until([](const ClientFrame& f) { return f.type == 301 || f.type == 302; });
    ASSERT_FALSE(answer.empty()) << item.name;
    EXPECT_EQ(answer.back().type, item.answer) << item.name << "\n" << describe(answer);
    EXPECT_EQ(answer.back().payload, item.name);
  }
  auto online = until_type(boss, 209);
  ASSERT_FALSE(online.empty());
  EXPECT_EQ(online.back().payload, "ann 3") << describe(online);

  // Unknown command words and verbs come back with their ASCII letters
  // lowered; a CP932 word keeps its characters, the trail byte 'X' of its
  // second one included.
  boss.send(400, "#lobby");
  ASSERT_EQ(until_type(boss, 405).back().type, 405);
  (void)boss.drain(std::chrono::milliseconds(200));
  struct WordCase {
    std::string typed;
    std::string line;
  };
  const WordCase words[] = {
      {">FrobNicate now", "#lobby Server Unknown command \"frobnicate\". Type \">help\" for list of commands"},
      {">Q\x83\x65\x83X\x83g", "#lobby Server Unknown command \"q\x83\x65\x83X\x83g\". Type \">help\" for list of commands"},
      {">server Bogus", "#lobby Server Unknown command \"bogus\". Type \">server help\" for list of commands"},
      {">S ZAP", "#lobby Server Unknown command \"zap\". Type \">server help\" for list of commands"},
      {">admin Bogus", "#lobby Server Unknown command \"bogus\". Type \">admin help\" for list of commands"},
  };
  for (const auto& word : words) {
    boss.send(402, "#lobby " + word.typed);
    auto reply = boss.read_until([](const ClientFrame& f) { return f.type == 403; }, std::chrono::seconds(3));
    ASSERT_FALSE(reply.empty()) << word.typed;
    EXPECT_EQ(reply.back().type, 403) << word.typed << "\n" << describe(reply);
    EXPECT_EQ(reply.back().payload, word.line);
  }

  // The debug report's line 7 counts the sessions whose registry removal the
  // cleanup retry worker still owes, none here, however many terminals are
  // online (it showed the terminal count).
  boss.send(402, "#lobby >admin debug");
  auto debug = boss.read_until([](const ClientFrame& f) { return f.type == 403 && f.payload.ends_with(":-b"); });
  ASSERT_EQ(debug.size(), 13u) << describe(debug);
  EXPECT_EQ(debug[1].payload, "#lobby Server DB_Local.Count = 3") << "the console, boss and ann";
  EXPECT_EQ(debug[6].payload, "#lobby Server Cmd_List.Count = 0");

  // The statistics report counts the connections: boss's and ann's (the
  // start-up probe, which sent nothing, is not one).
  boss.send(402, "#lobby >server stats");
  auto report = boss.read_until([](const ClientFrame& f) { return f.type == 403 && f.payload == "#lobby Server ."; });
  EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const ClientFrame& f) {
    return f.type == 403 && f.payload.starts_with("#lobby Server 2 connections, ");
  })) << describe(report);

  // Ann is not in the channel: an operator grant and, in the moderated
  // channel, a voice grant reach her as server messages; the one who gave
  // them gets no line of hers.
  boss.send(10209, "#lobby +m");
  (void)boss.drain(std::chrono::milliseconds(300));
  boss.send(10204, "#lobby ann");
  auto opped = until_type(ann, 404);
  ASSERT_FALSE(opped.empty());
  EXPECT_EQ(opped.back().payload, "You are operator on channel #lobby.") << describe(opped);
  boss.send(10211, "#lobby ann");
  auto voiced = until_type(ann, 404);
  ASSERT_FALSE(voiced.empty());
  EXPECT_EQ(voiced.back().payload, "Operator boss gave you permission to speak on channel #lobby.") << describe(voiced);
  const auto told = boss.drain(std::chrono::milliseconds(300));
  EXPECT_TRUE(std::none_of(told.begin(), told.end(), [](const ClientFrame& f) {
    return f.payload.find("You are operator") != std::string::npos;
  })) << describe(told);
}

// A kick typed in the channel: the members who stay read the kick notice
// with its reason; the kicked user leaves with its part frame alone, the
// notice being addressed to the members who remain.
TEST_F(ServeCommandRepliesTest, AKickTellsTheMembersWhoStayWhy) {
  start([](const persistence::MainDatabase& database) {
    ASSERT_TRUE(brellix::testing::register_test_account(database, "carol", "carolpass1", 1));
  });
  if (HasFatalFailure()) return;
  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6700 \"e2e-client 1.0\" 3"));
  Client carol(port_);
  ASSERT_TRUE(logged_in(carol, "carol carolpass1 6701 \"e2e-client 1.0\" 3"));
  for (Client* client : {&boss, &ann, &carol}) {
    client->send(400, "#lobby");
    ASSERT_EQ(until_type(*client, 405).back().type, 405);
  }
  for (Client* client : {&boss, &ann, &carol}) (void)client->drain(std::chrono::milliseconds(300));

  boss.send(402, "#lobby >kick carol too loud");
  const std::string notice = "#lobby Server boss kicked carol out of channel #lobby: too loud";
  std::vector<ClientFrame> ann_saw;
  for (Client* member : {&ann, &boss}) {
    auto told = member->read_until([](const ClientFrame& f) { return f.type == 403; });
    ASSERT_FALSE(told.empty()) << server_log();
    EXPECT_EQ(told.back().payload, notice) << describe(told);
    if (member == &ann) ann_saw = told;
  }
  auto parted = carol.read_until([](const ClientFrame& f) { return f.type == 401; });
  ASSERT_FALSE(parted.empty()) << server_log();
  EXPECT_EQ(parted.back().payload, "#lobby");
  const auto after = carol.drain(std::chrono::milliseconds(500));
  for (const auto& frame : after) EXPECT_NE(frame.type, 403) << describe(after);
  // Ann sees Carol leave.
  const auto more = ann.drain(std::chrono::milliseconds(300));
  ann_saw.insert(ann_saw.end(), more.begin(), more.end());
  EXPECT_TRUE(std::any_of(ann_saw.begin(), ann_saw.end(), [](const ClientFrame& f) {
    return f.type == 407 && f.payload.starts_with("#lobby carol ");
  })) << describe(ann_saw);
}

// An account brought over from a Tolvane server answers to the cryptid of
// its name while the compatibility login is on: at login, and as the
// password of a ghost command.
TEST_F(ServeCommandRepliesTest, ImportedCredentialOpensLoginAndGhost) {
  const std::string key = "operator-key";
  start([&](const persistence::MainDatabase& database) {
    ASSERT_TRUE(brellix::testing::register_test_account(database, "ghosty", "ghostpw1", 1));
    ASSERT_TRUE(brellix::testing::register_test_account(database, "elder", "elderpw1", 1));
    ASSERT_TRUE(persistence::write_tolvane_compat_settings(database, true, key, "test"));
  });
  if (HasFatalFailure()) return;
  const auto elder_cryptid = persistence::compute_tolvane_cryptid("elder", key);
  const auto ghosty_cryptid = persistence::compute_tolvane_cryptid("ghosty", key);
  ASSERT_TRUE(elder_cryptid && ghosty_cryptid);

  Client elder(port_);
  ASSERT_TRUE(logged_in(elder, "elder " + *elder_cryptid + " 6701 \"e2e-client 1.0\" 3"));
  Client ghost(port_);
  ASSERT_TRUE(logged_in(ghost, "ghosty ghostpw1 6702 \"e2e-client 1.0\" 3"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6703 \"e2e-client 1.0\" 3"));
  (void)ghost.drain(std::chrono::milliseconds(300));
  (void)ann.drain(std::chrono::milliseconds(300));

  // A wrong password is refused; the cryptid ends the ghost's session.
  ann.send(8120, "ghosty not-it");
  auto refused = ann.read_until([](const ClientFrame& f) { return f.payload == "permission denied"; });
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().payload, "permission denied") << describe(refused);
  ann.send(8120, "ghosty " + *ghosty_cryptid);
  auto killed = ghost.read_until([](const ClientFrame& f) { return f.payload == "killed by ann: ghosting"; });
  ASSERT_FALSE(killed.empty()) << server_log();
  EXPECT_EQ(killed.back().payload, "killed by ann: ghosting") << describe(killed) << server_log();
  EXPECT_THROW((void)ghost.drain(std::chrono::seconds(5)), boost::system::system_error);
}

// MsgServ's password change takes one entry: a password the rules refuse
// gets the frame a refused 701 gets, where it used to get no answer; an
// accepted one is confirmed by MsgServ and opens the next login.
TEST_F(ServeCommandRepliesTest, MsgServPasswordChangesAnswerAsTheClientMessageDoes) {
  start();
  if (HasFatalFailure()) return;
  auto ann = std::make_unique<Client>(port_);
  ASSERT_TRUE(logged_in(*ann, "ann annpass1 6700 \"e2e-client 1.0\" 3"));
  (void)ann->drain(std::chrono::milliseconds(300));
  struct Case {
    std::uint16_t type;
    std::string payload;
    ClientFrame answer;
  };
  const Case cases[] = {
      {701, "ab", {404, "Invalid arguments"}},
      {205, "MsgServ pass ab", {404, "Invalid arguments"}},
      {205, "MsgServ pass ANN", {404, "Invalid arguments"}},
      {205, "MsgServ pass", {205, "MsgServ wrong number of arguments"}},
      {205, "MsgServ pass annpass2 ignored", {205, "MsgServ Password changed."}},
  };
  for (const auto& item : cases) {
    ann->send(item.type, item.payload);
    auto answer = ann->read_until([](const ClientFrame& f) { return f.type == 404 || f.type == 205; },
                                 std::chrono::seconds(3));
    ASSERT_FALSE(answer.empty()) << item.payload << "\n" << server_log();
    EXPECT_EQ(answer.back().type, item.answer.type) << item.payload << "\n" << describe(answer);
    EXPECT_EQ(answer.back().payload, item.answer.payload) << item.payload;
  }
  // Once the session is gone, the new password opens the login.
  ann.reset();
  const bool back = brellix::testing::wait_until(
      [this] {
        Client again(port_);
        return static_cast<bool>(logged_in(again, "ann annpass2 6701 \"e2e-client 1.0\" 3"));
      },
      std::chrono::seconds(10), std::chrono::milliseconds(250));
  EXPECT_TRUE(back) << server_log();
}


// With points on, a User who shares too little is refused searches, browses
// and downloads with the share-block text of the operation, its figures
// filled in: the search block counts files, the browse-and-download block
// measures size. An Elite is never refused.
TEST_F(ServeCommandRepliesTest, PointShareBlockRefusalsNameTheirFigures) {
  start([](const persistence::MainDatabase& database) {
    auto stored = points::read_points_settings(database);
    ASSERT_TRUE(stored);
    auto point_settings = stored->settings;
    point_settings.enabled = true;
    point_settings.search_block.share_count = {true, 2};
    point_settings.search_block.share_size.enabled = false;
    point_settings.browse_queue_block.share_count.enabled = false;
    point_settings.browse_queue_block.share_size = {true, 1, settings::PointSizeUnit::Gb};
    ASSERT_TRUE(points::write_points_settings(database, stored->revision, point_settings));
  });
  if (HasFatalFailure()) return;
  Client boss(port_);
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  Client ann(port_);
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6700 \"e2e-client 1.0\" 3"));
  boss.send(100, R"("C:\share\tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  ann.send(100, R"("C:\share\ann.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");
  // Past the share settle time, so that both lists count.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  (void)boss.drain(std::chrono::milliseconds(300));
  (void)ann.drain(std::chrono::milliseconds(300));
  struct Case {
    Client* by;
    std::uint16_t type;
    std::string payload;
    std::vector<ClientFrame> answer;
  };
  const Case cases[] = {
      {&ann, 200, "FILENAME CONTAINS \"tune\"", {{404, "Search denied: insufficient shared files (1/2)"}, {202, ""}}},
      {&ann, 211, "boss", {{404, "Browse denied: insufficient shared size (3/1024 MB)"}, {213, "boss"}}},
      {&ann, 203, R"(boss "C:\share\tune.mp3")", {{404, "Download denied: insufficient shared size (3/1024 MB)"}}},
      {&boss, 211, "ann", {{212, R"(ann "C:\share\ann.mp3" 00000000000000000000000000000000 4000000 192 44100 240)"},
                           {213, "ann 16777343"}}},
  };
  int probe = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(std::to_string(item.type) + " " + item.payload);
    item.by->send(item.type, item.payload);
    const std::string mark = "probe " + std::to_string(++probe);
    item.by->send(4, mark);
    auto frames = item.by->read_until([&mark](const ClientFrame& f) { return f.type == 4 && f.payload == mark; });
    ASSERT_FALSE(frames.empty()) << server_log();
    frames.pop_back();
    ASSERT_EQ(frames.size(), item.answer.size()) << describe(frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, item.answer[i].type) << describe(frames);
      EXPECT_EQ(frames[i].payload, item.answer[i].payload);
    }
  }
}

}  // namespace
}  // namespace brellix::features

// The served program, linked to a scripted server, answers what an
// operator's commands ask of the services behind them while its stores are
// healthy: the filename block rules (from the commands and from the link),
// the traffic figures of the usage statistics, the link counts of
// ">admin debug", the connections of ">server stats", and the consent state in the user records the link is
// sent; no command answers that its service is unavailable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/link_payloads.h"
#include "testkit/serve_nodes.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kUnavailableReply = "This server operation is currently unavailable.";

class ServedServicesTest : public ServeNodesTest {
 protected:
  // The activity minute lasts a second, so that the usage statistics have
  // a closed minute of traffic to report.
  void SetUp() override {
    ServeNodesTest::SetUp();
    ::setenv("BRELLIX_TEST_MINUTE_SECONDS", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("BRELLIX_TEST_MINUTE_SECONDS");
    ServeNodesTest::TearDown();
  }

  // The frames up to the first that `wanted` accepts; every frame read is
  // kept for the final scan.
  std::vector<ClientFrame> read_until(ServeClient& client, const std::function<bool(const ClientFrame&)>& wanted,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto frames = client.read_until(wanted, limit);
    seen_.insert(seen_.end(), frames.begin(), frames.end());
    return frames;
  }
  static bool has(const std::vector<ClientFrame>& frames, std::uint16_t type, std::string_view payload) {
    return std::any_of(frames.begin(), frames.end(),
                       [&](const ClientFrame& f) { return f.type == type && f.payload == payload; });
  }

  std::vector<ClientFrame> seen_;
};

// The extension code digit of a user record's brellix-ext1 fields; '?'
// without them.
char extension_digit(std::string_view record) {
  const auto marker = record.find(" brellix-ext1 ");
  if (marker == std::string_view::npos || marker + 14 >= record.size()) return '?';
  return record[marker + 14];
}

// The first 8013 the peer is sent for `nick` whose extension code digit is
// `digit`, read for at most ten seconds; empty when none came.
std::string record_with_code(ScriptedLinkPeer& peer, std::string_view nick, char digit) {
  peer.limit_reads(std::chrono::seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame = peer.read();
    if (!frame) continue;
    if (frame->type == 8003 && frame->payload.starts_with("8013 ") &&
        frame->payload.find(" " + std::string(nick) + " ") != std::string::npos && extension_digit(frame->payload) == digit)
      return frame->payload;
  }
  return {};
}

// With consent asked, a local user's record carries the state of the
// moment: consent required ("2") at the login, approved ("3") once the
// user typed the phrase, sent again by the consent task.
TEST_F(ServedServicesTest, UserRecordsOnTheLinkCarryTheCurrentConsentState) {
  NodeSetup setup{{}, settings::ProtocolLocale::En};
  setup.adjust = [](settings::OpenNapSettings& s) {
    s.consent.enabled = true;
    s.consent.accept_phrase = "I agree";
    s.consent.body = "Type I agree to chat.";
  };
  auto a = node("alpha.test", {{"ann", "annpass1", 1}}, setup);
  a->start();
  auto admitted = linked_peer_through_burst(*a, 200);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));

  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3")) << a->log();
  EXPECT_FALSE(record_with_code(peer, "ann", '2').empty()) << a->log();
  ann.send(205, "LoginIMBot I agree");
  EXPECT_FALSE(record_with_code(peer, "ann", '3').empty()) << a->log();
  a->stop();
}

TEST_F(ServedServicesTest, EveryCommandReachesItsServiceOverTheRunningServer) {
  NodeSetup setup{"UPDATE server_link_settings SET sync_blocks = 1 WHERE id = 1;", settings::ProtocolLocale::En};
  // Users may share blocked files; moderators may not.
  setup.adjust = [](settings::OpenNapSettings& s) {
    s.block_allow_share = true;
    s.block_allow_share_admins = false;
  };
  auto a = node("alpha.test", {{"boss", "bosspass1", 4}, {"ann", "annpass1", 1}}, setup);
  a->start();
  // A scripted server of this program's own dialect links in: the node's
  // burst, then the peer's own (empty) synchronisation, committed.
  auto admitted = linked_peer_through_burst(*a, 200);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));

  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3")) << a->log();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3")) << a->log();
  boss.send(400, "#lobby");
  ASSERT_FALSE(read_until(boss, [](const ClientFrame& f) { return f.type == 405; }).empty()) << a->log();

  // The link is sent boss's record with his consent state: consent is not
  // asked on this server (state 0, the digit "1"), not "unknown" ("0").
  // His channel join follows it on the link, so the read ends.
  std::string boss_record;
  for (int i = 0; i < 400 && boss_record.empty(); ++i) {
    auto frame = peer.read();
    ASSERT_TRUE(frame) << a->log();
    if (frame->type == 8003 && frame->payload.starts_with("8013 ") &&
        frame->payload.find(" boss ") != std::string::npos)
      boss_record = frame->payload;
    if (frame->type == 8003 && frame->payload.starts_with("400 ") && frame->payload.ends_with(" boss #lobby")) break;
  }
  ASSERT_FALSE(boss_record.empty()) << a->log();
  EXPECT_EQ(extension_digit(boss_record), '1') << boss_record;

  // The filename block rules, as the commands change and list them.
  boss.send(8105, "");
  EXPECT_TRUE(has(read_until(boss, [](const ClientFrame& f) { return f.type == 404; }), 404,
                  "wrong number of arguments"))
      << a->log();
  boss.send(8105, "q");
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_FILENAME_BLOCKLIST_REJECTED add single-character-rule")) << a->log();
  boss.send(8105, "badfile");
  boss.send(8107, "");
  auto listed = read_until(boss, [](const ClientFrame& f) { return f.type == 8107 && f.payload.empty(); });
  EXPECT_TRUE(has(listed, 8107, "badfile ")) << describe(listed) << a->log();
  // And as the linked server adds one (the link settings synchronise blocks).
  peer.write(8032, "fromlink");
  const bool linked_rule = wait_until(
      [&] {
        boss.send(8107, "");
        return has(read_until(boss, [](const ClientFrame& f) { return f.type == 8107 && f.payload.empty(); }), 8107,
                   "fromlink ");
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_TRUE(linked_rule) << a->log();

  // ">admin debug" counts the linked server, a direct link.
  boss.send(402, "#lobby >admin debug");
  auto debug = read_until(boss, [](const ClientFrame& f) { return f.payload.find(":-b") != std::string::npos; });
  std::string report;
  for (const auto& frame : debug) report += frame.payload + "\n";
  EXPECT_NE(report.find("Num_Servers = 1"), std::string::npos) << report;
  EXPECT_NE(report.find("Direct_Links = 1"), std::string::npos) << report;

  // ">admin blocked" notes only the permission that is off.
  boss.send(402, "#lobby >admin blocked");
  auto blocked = read_until(boss, [](const ClientFrame&) { return false; }, std::chrono::milliseconds(800));
  std::string notes;
  for (const auto& frame : blocked) notes += frame.payload + "\n";
  EXPECT_EQ(notes.find("Note: users cannot share blocked files"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Note: mods+ cannot share blocked files"), std::string::npos) << notes;

  // The usage statistics report the last closed minute's traffic and the
  // byte totals: boss searches and writes to ann while the minutes close.
  const std::string text(600, 'x');
  std::vector<std::string> figures;
  const auto rates_shown = [&figures] {
    return figures.size() >= 15 && figures[10] != "0.00" && figures[11] != "0.00" && figures[12] != "0.00";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!rates_shown() && std::chrono::steady_clock::now() < deadline) {
    boss.send(200, "FILENAME CONTAINS \"song\" MAX_RESULTS 5");
    boss.send(205, "ann " + text);
    (void)ann.drain(std::chrono::milliseconds(50));
    boss.send(10115, "");
    auto stats = read_until(boss, [](const ClientFrame& f) { return f.type == 10115; });
    if (!stats.empty() && stats.back().type == 10115) figures = fields_of(stats.back().payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(figures.size(), 16u) << a->log();
  EXPECT_TRUE(rates_shown()) << figures[10] << " " << figures[11] << " " << figures[12];
  EXPECT_NE(figures[13], "0");
  EXPECT_NE(figures[14], "0");

  // A spread of other commands, each answered by its own service.
  boss.send(214, "");
  EXPECT_FALSE(read_until(boss, [](const ClientFrame& f) { return f.type == 214; }).empty());
  boss.send(10118, "");
  EXPECT_FALSE(read_until(boss, [](const ClientFrame& f) { return f.type == 10118 && f.payload.empty(); }).empty());
  boss.send(810, "");
  (void)read_until(boss, [](const ClientFrame&) { return false; }, std::chrono::milliseconds(500));
  boss.send(10100, "peer.test");
  (void)read_until(boss, [](const ClientFrame&) { return false; }, std::chrono::milliseconds(500));
  // The statistics report counts the link's connection with boss's and
  // ann's (more when the peer had to come in again).
  boss.send(402, "#lobby >server stats");
  auto statistics = read_until(boss, [](const ClientFrame& f) { return f.type == 403 && f.payload == "#lobby Server ."; });
  constexpr std::string_view kReportLine = "#lobby Server ";
  const auto connections = std::find_if(statistics.begin(), statistics.end(), [&](const ClientFrame& f) {
    return f.payload.starts_with(kReportLine) && f.payload.find(" connections, ") != std::string::npos;
  });
  ASSERT_NE(connections, statistics.end()) << a->log();
  EXPECT_GE(std::stoull(connections->payload.substr(kReportLine.size())), 3u) << connections->payload;
  boss.send(603, "boss");
  EXPECT_FALSE(read_until(boss, [](const ClientFrame& f) { return f.type == 604; }).empty());

  for (const auto& frame : seen_)
    EXPECT_EQ(frame.payload.find(kUnavailableReply), std::string::npos) << frame.type << " " << frame.payload;
  const auto log = a->log();
  EXPECT_EQ(log.find("runtime-unavailable"), std::string::npos) << log;
  EXPECT_EQ(log.find("unavailable"), std::string::npos) << log;
  a->stop();
}

}  // namespace
}  // namespace brellix::testing

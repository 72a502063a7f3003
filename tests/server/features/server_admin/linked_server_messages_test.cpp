// What linked servers send about their users' dealings with this server:
// 8034 reply lines, 750 user pings, the 10120 server
// ping and 8033 server-variable commands, with what goes back along the
// delivering link's route.
#include "features/server_admin/linked_server_messages.h"

#include <gtest/gtest.h>

#include "features/command/session_texts.h"
#include "protocol/link_payloads.h"
#include "settings/store/legacy_config_vars.h"
#include "settings/store/snapshot_load.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

// A set user-mode bit turns its notices off.
constexpr std::uint64_t kNoPing = 0x2000000;

class LinkedServerMessagesTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
    link_owner("peer", kRoute, kGeneration);
    remote("far_user", 1);
  }
  // The sends along the delivering link's route, as "<type> <payload>".
  std::vector<std::string> sent_to_peer() {
    std::vector<std::string> out;
    for (auto& sent : links_->take_sent()) {
      EXPECT_EQ(sent.way, Way::Route);
      EXPECT_EQ(sent.route_id, kRoute);
      EXPECT_EQ(sent.generation, kGeneration);
      out.push_back(std::to_string(sent.type) + " " + sent.payload);
    }
    return out;
  }
};

TEST_F(LinkedServerMessagesTest, ReplyLinesReachEveryTerminalAsServerOrChannelText) {
  auto first = log_in("alice", 1, 0, protocol::Encoding::Cp932, 5);
  auto second = log_in("alice", 1, 0, protocol::Encoding::Utf8, 5);
  auto reply = [&](Kind kind, std::string_view payload) { return apply(deliver_command_reply, kind, 8034, payload); };
  EXPECT_EQ(reply(Kind::Direct, "alice 1 max_clones = 5"), Out::NotPassedOn);
  for (auto* terminal : {&first, &second}) {
    auto frames = drain_database(*terminal);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 404);
    EXPECT_EQ(frames[0].payload, "max_clones = 5");
  }
  EXPECT_EQ(reply(Kind::Routed, "alice #room \x82\xa0"), Out::NotPassedOn);
  auto cp932 = drain_database(first);
  auto utf8 = drain_database(second);
  ASSERT_EQ(cp932.size(), 1u);
  ASSERT_EQ(utf8.size(), 1u);
  EXPECT_EQ(cp932[0].type, 403);
  EXPECT_EQ(cp932[0].payload, "#room \x82\xa0");
  EXPECT_EQ(utf8[0].payload, "#room \xe3\x81\x82");
  // Unknown users and two fields change nothing.
  EXPECT_EQ(reply(Kind::Direct, "nobody 1 x"), Out::NotPassedOn);
  EXPECT_EQ(reply(Kind::Direct, "alice 1"), Out::NotPassedOn);
  EXPECT_TRUE(drain_database(first).empty());
  EXPECT_TRUE(links_->take_sent().empty());
}

TEST_F(LinkedServerMessagesTest, UserPingIsAnsweredAlongTheUsersOwnLink) {
  auto ping = [&](std::string_view payload) { return apply(answer_user_ping, Kind::Direct, 750, payload); };
  EXPECT_EQ(ping("far_user "), Out::NotPassedOn);
  auto sent = links_->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].way, Way::Route);
  EXPECT_EQ(sent[0].route_id, kRoute);
  EXPECT_EQ(sent[0].generation, kGeneration);
  EXPECT_EQ(sent[0].type, 8100);
  auto parsed = protocol::parse_8100(protocol::Message{8100, protocol::SharedBytes::copy_of(sent[0].payload)}, 2048);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->addressee.view(), "far_user");
  EXPECT_EQ(parsed->inner_type, 750);
  EXPECT_EQ(parsed->inner_payload.view(), "");
  // A user of another link, or a misspelt one, gets nothing.
  remote("elsewhere", 1, {}, 9);
  EXPECT_EQ(ping("elsewhere hi"), Out::NotPassedOn);
  EXPECT_EQ(ping("FAR_USER hi"), Out::NotPassedOn);
  EXPECT_TRUE(links_->take_sent().empty());
}

TEST_F(LinkedServerMessagesTest, ServerPingGoesBackToItsStarterAndReportsWhenHome) {
  auto ping = [&](std::string_view payload) { return apply(handle_server_ping, Kind::Direct, 10120, payload); };
  // Started by the peer itself: straight back, unchanged.
  EXPECT_EQ(ping("7 12345"), Out::NotPassedOn);
  EXPECT_EQ(sent_to_peer(), std::vector<std::string>{"10120 7 12345"});
  // A third server's ping, a single field, an envelope: not sent on.
  EXPECT_EQ(ping("9 12345"), Out::Refused);
  EXPECT_EQ(ping("7"), Out::Refused);
  EXPECT_EQ(apply(handle_server_ping, Kind::Wrapped, 10120, "7 12345"), Out::Fatal);
  EXPECT_TRUE(sent_to_peer().empty());

  // Our own ping (route 1) comes home: operators following PING hear it.
  auto op = log_in("op", 2);
  auto quiet = log_in("quiet", 2, kNoPing);
  const auto sent_at = now_millis_nonzero() - 1500;
  EXPECT_EQ(ping("1 " + std::to_string(sent_at)), Out::NotPassedOn);
  auto pongs = frames_with(op, "Pong from server peer.example [");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_TRUE(drain_database(quiet).empty());
  EXPECT_EQ(ping("1 0"), Out::Refused);

  // A user's pingall, asked in a channel and without one.
  auto alice = log_in("alice", 1);
  EXPECT_EQ(ping("1 " + std::to_string(sent_at) + " pingall alice #room"), Out::NotPassedOn);
  auto in_channel = frames_with(alice, "#room Server Pong from peer.example: 1.");
  ASSERT_EQ(in_channel.size(), 1u);
  EXPECT_EQ(in_channel[0].type, 403);
  EXPECT_EQ(ping("1 " + std::to_string(sent_at) + " pingall alice "), Out::NotPassedOn);
  auto plain = frames_with(alice, "Server Pong from peer.example: 1.");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].type, 404);
  EXPECT_EQ(ping("1 " + std::to_string(sent_at) + " pingall nobody "), Out::Refused);

  // Without a link identity this server serves no links: nothing goes back.
  links_->set_route(1, false);
  EXPECT_EQ(ping("7 12345"), Out::Refused);
  EXPECT_TRUE(sent_to_peer().empty());
}

TEST_F(LinkedServerMessagesTest, ServerVariablesAreListedReadAndChangedByEliteOnly) {
  ASSERT_TRUE(settings::load_or_bootstrap_settings_snapshot(*database_, "srv"));
  auto legacy = std::make_shared<settings::LegacyConfigContext>();
  legacy->database = *database_;
  auto ctx = context();
  ctx.legacy_config = legacy;
  use(std::move(ctx));
  remote("far_elite", 4);
  remote("far_admin", 3);
  const std::string server = "srv";
  struct Case {
    Kind kind;
    std::string payload;
    std::vector<std::string> replies;  // 8034 payloads
  };
  const Case cases[] = {
      {Kind::Wrapped, "far_admin #chan no_such", {"far_admin #chan " + server + " No such variable."}},
      {Kind::Wrapped, "far_admin 1 max_clones 5", {"far_admin 1 " + server + " Access denied."}},
      {Kind::Wrapped, "far_elite 1 max_clones=5", {"far_elite 1 " + server + " changed max_clones to 5"}},
      {Kind::Wrapped, "far_elite 1 MAX_CLONES", {"far_elite 1 " + server + " max_clones = 5"}},
      {Kind::Wrapped, "far_elite 1 max_clones many", {"far_elite 1 " + server + " Invalid value."}},
      // A misspelt actor gets nothing at all.
      {Kind::Wrapped, "FAR_ELITE 1 max_clones 7", {}},
      {Kind::Wrapped, "far_elite", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply(run_remote_server_variable, c.kind, 8033, c.payload), Out::NotPassedOn) << c.payload;
    std::vector<std::string> replies;
    for (auto& sent : sent_to_peer()) {
      EXPECT_TRUE(sent.starts_with("8034 ")) << c.payload;
      replies.push_back(sent.substr(5));
    }
    EXPECT_EQ(replies, c.replies) << c.payload;
  }
  // The listing: one row per readable variable, each for the actor.
  EXPECT_EQ(apply(run_remote_server_variable, Kind::Direct, 8033, "far_user 1"), Out::NotPassedOn);
  auto rows = sent_to_peer();
  EXPECT_GE(rows.size(), 17u);
  for (const auto& row : rows) EXPECT_TRUE(row.starts_with("8034 far_user 1 " + server + " ")) << row;
}

}  // namespace
}  // namespace brellix::features::testing

// Commands that a linked server relays for its users, tried over a built
// server and a scripted peer: what the local users are sent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/accounts/credential_encoding.h"
#include "protocol/frame.h"
#include "protocol/link_payloads.h"
#include "server/links/multi_process_link.h"
#include "testkit/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

// An invitation relayed for a user of the linked server reaches the invited
// user here when the channel is shown to others, whoever sent it, and also
// when the channel exists only on the linked server (its topic then empty).
TEST_F(MultiProcessLink, RelayedInvitationsReachTheInvitedUser) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"cat", "catpass1", 1}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient cat(a->port());
  ASSERT_TRUE(logged_in(cat, "cat catpass1 6699 \"test-client 1.0\" 3"));
  ann.send(400, "#lobby");
  ann.send(410, "#lobby the lobby");
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  // Two users of the peer: an operator and a plain user, who joins #lobby.
  peer.write(8012, "farop pw client 3 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  peer.write(8012, "faruser pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  peer.write(8003, relayed_8003_payload(214, "2 0 0 100"));
  ASSERT_TRUE(wait_until([&] { return whois_online(ann, "faruser"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  peer.write(8003, relayed_8003_payload(400, "faruser #lobby"));
  ASSERT_FALSE(ann.read_until([](const ClientFrame& f) { return f.type == 406; }, std::chrono::seconds(5)).empty());

  struct Case {
    std::string_view name;
    std::uint16_t type;
    std::string payload;
    std::string notice;
    std::string invitation;
  };
  const Case cases[] = {
      {"a plain user of the peer, into a channel shown to others", 430, "faruser cat #lobby",
       "You were invited to channel #lobby by faruser", "faruser #lobby \"the lobby\""},
      {"into a channel that exists only on the peer (channel first)", 10210, "farop #elsewhere cat",
       "You were invited to channel #elsewhere by farop", "farop #elsewhere \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)cat.drain(std::chrono::milliseconds(100));
    peer.write(8003, relayed_8003_payload(c.type, c.payload));
    auto frames = cat.read_until([](const ClientFrame& f) { return f.type == 430; }, std::chrono::seconds(5));
    ASSERT_FALSE(frames.empty()) << a->log();
    EXPECT_EQ(frames.back().type, 430) << describe(frames);
    EXPECT_TRUE(frames.back().payload.starts_with(c.invitation)) << frames.back().payload;
    EXPECT_NE(describe(frames).find(c.notice), std::string::npos) << describe(frames);
  }
  a->stop();
}

// A user of the linked server reports its transfer counts (8112: download
// count, upload count and two further numbers); a counters query here (8113)
// answers them in the same order, download count first, as it does for a
// local user.
TEST_F(MultiProcessLink, TransferCountsOfALinkedUserAreAnsweredDownloadsFirst) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8012, "sam pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 77 0 0");
  peer.write(8003, relayed_8003_payload(214, "1 0 0 100"));
  ASSERT_TRUE(wait_until([&] { return whois_online(ann, "sam"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log();
  peer.write(8003, relayed_8003_payload(8112, "sam 5 x 7 +8"));
  std::string answer;
  const auto answered = [&] {
    (void)ann.drain(std::chrono::milliseconds(50));
    ann.send(8113, "sam");
    auto frames = ann.read_until([](const ClientFrame& f) { return f.type == 8113; }, std::chrono::seconds(3));
    answer = frames.empty() ? std::string() : frames.back().payload;
    return answer == "sam 5 0 7 8";
  };
  EXPECT_TRUE(wait_until(answered, kDefaultWaitBound, kRequestPollInterval)) << answer << a->log();
  a->stop();
}

// An account that a linked server sends (8020, newer than ours, the same
// password) raises its online holder here: she is told once, by the text
// addressed to her, and not again among the operators who follow level
// notices, though her new level makes her one; an operator is told once.
TEST_F(MultiProcessLink, ASyncedAccountRaisingAnOnlineUserTellsHerOnce) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"boss", "bosspass1", 3}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));
  ASSERT_TRUE(wait_until([&] { return whois_online(boss, "ann"); }, kDefaultWaitBound, kRequestPollInterval));
  (void)ann.drain(std::chrono::milliseconds(300));
  (void)boss.drain(std::chrono::milliseconds(300));

  // The server label of the texts is the link's route, 77.
  const std::string operators_text = "77 set ann to level 2 (Moderator)";
  peer.write(8003, relayed_8003_payload(8020, "ann " + persistence::slavanap_encode_password("annpass1") +
                                                  " 2 0 0 0 2000000000 0"));
  const auto told = [&operators_text](const ClientFrame& f) { return f.type == 404 && f.payload == operators_text; };
  auto at_boss = boss.read_until(told, std::chrono::seconds(10));
  ASSERT_FALSE(at_boss.empty()) << a->log();
  EXPECT_TRUE(told(at_boss.back())) << describe(at_boss);
  auto at_ann = ann.drain(std::chrono::milliseconds(800));
  std::size_t own = 0;
  std::size_t as_operator = 0;
  for (const auto& f : at_ann) {
    own += f.type == 404 && f.payload == "Server 77 set your user level to Moderator (2).";
    as_operator += told(f);
  }
  EXPECT_EQ(own, 1u) << describe(at_ann);
  EXPECT_EQ(as_operator, 0u) << describe(at_ann);
  a->stop();
}


// An account that a linked server sends with a new recovery e-mail address
// is stored with that address and not sent back to that server: it holds
// the account already, and a copy from here would carry neither the address
// nor the last-seen time it sent. An address removed here is still sent.
TEST_F(MultiProcessLink, ASyncedRecoveryAddressIsNotSentBackToItsLink) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}}, NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));
  const auto listed = nlohmann::json::parse(a->call("GET", "/api/v1/admin/users/registered?filter=ann").body);
  ASSERT_EQ(listed["rows"].size(), 1u) << listed.dump();
  const std::string address_path = "/api/v1/admin/users/" + listed["rows"][0]["id"].get<std::string>() +
                                   "/recovery-email";
  // The account records (8020) that reach the peer within `window`,
  // plain or inside an envelope.
  const auto accounts_sent = [&peer](std::chrono::milliseconds window) {
    std::vector<std::string> sent;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = peer.read_within(std::chrono::milliseconds(200));
      if (!frame) continue;
      if (frame->type == 8020) sent.push_back(frame->payload);
      if (frame->type != 8003) continue;
      auto envelope =
          protocol::parse_8003_envelope(protocol::Message{8003, protocol::SharedBytes::copy_of(frame->payload)}, 2048);
      if (envelope && envelope->inner_type == 8020) sent.emplace_back(envelope->inner_payload.view());
    }
    return sent;
  };

  const std::string credential = persistence::slavanap_encode_password("annpass1");
  peer.write(8003,
             relayed_8003_payload(8020, "ann " + credential + " 1 0 0 0 2000000000 0 brellix-ext1 ann@example.org"));
  const auto stored = [&] { return a->call("GET", address_path).body == R"({"address":"ann@example.org"})"; };
  ASSERT_TRUE(wait_until(stored, kDefaultWaitBound, kRequestPollInterval)) << a->call("GET", address_path).body
                                                                            << a->log();
  const auto echoed = accounts_sent(std::chrono::seconds(3));
  EXPECT_TRUE(echoed.empty()) << echoed.front();

  ASSERT_EQ(a->call("DELETE", address_path).status, 200u);
  const auto removed = accounts_sent(std::chrono::seconds(3));
  ASSERT_EQ(removed.size(), 1u) << a->log();
  EXPECT_TRUE(removed.front().starts_with("ann " + credential + " 1 ")) << removed.front();
  EXPECT_TRUE(removed.front().ends_with(" brellix-ext1 -")) << removed.front();
  a->stop();
}


// A join here is announced to the linked server (400) with the operator
// mark (8010) only for a User on the channel's operator list: an Admin's
// join carries no mark, a User opped here carries one when she comes back.
TEST_F(MultiProcessLink, JoinAnnouncementsMarkOnlyListedUsersAsOperators) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"boss", "bosspass1", 3}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  a->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  auto admitted = linked_peer_through_burst(*a);
  ASSERT_TRUE(admitted.result) << a->log();
  ScriptedLinkPeer& peer = *admitted.peer;
  peer.write(8003, relayed_8003_payload(214, "0 0 0 100"));
  // The inner types of the envelopes that reach the peer until `last`
  // arrives (or a quiet second), and a short while after it.
  const auto heard_until = [&peer](std::uint16_t last) {
    std::vector<std::uint16_t> types;
    bool seen = false;
    while (auto frame = peer.read_within(std::chrono::milliseconds(seen ? 500 : 5000))) {
      if (frame->type != 8003) continue;
      auto envelope =
          protocol::parse_8003_envelope(protocol::Message{8003, protocol::SharedBytes::copy_of(frame->payload)}, 2048);
      if (!envelope) continue;
      types.push_back(envelope->inner_type);
      seen = seen || envelope->inner_type == last;
    }
    return types;
  };
  (void)heard_until(0);

  boss.send(400, "#lobby");
  EXPECT_EQ(heard_until(400), std::vector<std::uint16_t>{400}) << a->log();
  ann.send(400, "#lobby");
  EXPECT_EQ(heard_until(400), std::vector<std::uint16_t>{400});
  boss.send(10204, "#lobby ann");
  EXPECT_EQ(heard_until(10204), std::vector<std::uint16_t>{10204});
  ann.send(401, "#lobby");
  EXPECT_EQ(heard_until(401), std::vector<std::uint16_t>{401});
  ann.send(400, "#lobby");
  EXPECT_EQ(heard_until(400), (std::vector<std::uint16_t>{400, 8010}));
  a->stop();
}

}  // namespace
}  // namespace brellix::testing

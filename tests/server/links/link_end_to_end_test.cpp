// Two and three built servers on loopback, each with its own data root,
// ports and accounts, linked by linked-server rows stored over each one's
// administration API: both dialling make one link, private messages cross
// both ways, a name online on both before linking is dropped on both, a
// killed server is seen as a link loss and the link comes back when it
// restarts, and a third server linked behind the second is reached from
// the first. The line of three is in link_line_end_to_end_test.cpp.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "links/codec/link_login.h"
#include "persistence/accounts/credential_encoding.h"
#include "protocol/link_payloads.h"
#include "server/links/multi_process_link.h"
#include "testkit/serve_nodes.h"
#include "testkit/temp_dir.h"
#include "testkit/tolvane_folder.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using Json = nlohmann::json;

TEST_F(MultiProcessLink, TwoServersLinkShareUsersChannelsBansAndRelinkAfterAKill) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"twin", "twinpass1", 1}, {"mod", "modpass1", 2}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"twin", "twinpass2", 1}, {"carl", "carlpass1", 1}});
  a->start();
  b->start();
  // A name online on both sides before they link.
  ServeClient twin_a(a->port());
  ASSERT_TRUE(logged_in(twin_a, "twin twinpass1 6699 \"test-client 1.0\" 3"));
  ServeClient twin_b(b->port());
  ASSERT_TRUE(logged_in(twin_b, "twin twinpass2 6699 \"test-client 1.0\" 3"));
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient mod(a->port());
  ASSERT_TRUE(logged_in(mod, "mod modpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));

  // Both store the other's row, so both dial: one link forms.
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
            "ann hello-from-alpha")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(5)),
            "bob hello-from-beta")
      << a->log() << b->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED")) << a->log();
  EXPECT_FALSE(has_line(b->log(), "BRELLIX_SERVER_LINK_ENDED")) << b->log();
  // The name that was online on both is dropped on both.
  EXPECT_TRUE(has_line(a->log(), "BRELLIX_SESSION_END user=twin")) << a->log();
  EXPECT_TRUE(has_line(b->log(), "BRELLIX_SESSION_END user=twin")) << b->log();

  // Channel speech crosses.
  ann.send(400, "#lobby");
  ASSERT_TRUE(ann.read_type(405));
  bob.send(400, "#lobby");
  ASSERT_TRUE(bob.read_type(405));
  bool heard = false;
  for (int attempt = 0; attempt < 10 && !heard; ++attempt) {
    bob.send(402, "#lobby hi-lobby");
    auto frames = ann.read_until(
        [](const ClientFrame& f) { return f.type == 403 && f.payload.find("hi-lobby") != std::string::npos; },
        std::chrono::milliseconds(500));
    heard = !frames.empty() && frames.back().type == 403 && frames.back().payload == "#lobby bob hi-lobby";
  }
  EXPECT_TRUE(heard) << a->log() << b->log();

  // A Moderator's ban on A refuses the name's login on B (which took it before).
  {
    ServeClient carl(b->port());
    ASSERT_TRUE(logged_in(carl, "carl carlpass1 6699 \"test-client 1.0\" 3"));
  }
  // Carl's logout has reached A before the ban is given there.
  ASSERT_TRUE(wait_until([&] { return !whois_online(ann, "carl"); }, kDefaultWaitBound, kRequestPollInterval))
      << a->log() << b->log();
  mod.send(612, "carl spam");
  (void)mod.drain(std::chrono::milliseconds(300));
  const bool refused = brellix::testing::wait_until(
      [&] {
        ServeClient carl(b->port());
        carl.send(2, "carl carlpass1 6699 \"test-client 1.0\" 3");
        auto answer = carl.read_until(is_login_answer);
        return !answer.empty() && answer.back().type == 0;
      },
      brellix::testing::kDefaultWaitBound, brellix::testing::kRequestPollInterval);
  EXPECT_TRUE(refused) << a->log() << b->log();

  // Withdrawing B's row on A ends the link whichever side dialled; A then
  // refuses B until the row is back.
  ASSERT_TRUE(whois_online(ann, "bob")) << a->log();
  Json withdrawn;
  withdrawn["hostname"] = b->name();
  withdrawn["port"] = b->port();
  ASSERT_EQ(a->call("DELETE", "/api/v1/admin/linked-servers", withdrawn.dump()).status, 200u) << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test")) << a->log();
  EXPECT_FALSE(whois_online(ann, "bob")) << a->log();
  a->add_link(*b);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "relinked", std::chrono::seconds(20)), "ann relinked")
      << a->log() << b->log();

  // Kill -9 of B: A sees the link lost and B's users gone.
  ASSERT_TRUE(whois_online(ann, "bob")) << a->log();
  const std::size_t ended = count_lines(a->log(), "BRELLIX_SERVER_LINK_ENDED host=beta.test");
  b->kill_hard();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test reason=lost", 0) &&
              wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test", ended))
      << a->log();
  EXPECT_FALSE(whois_online(ann, "bob")) << "bob is still known on A after the link loss\n" << a->log();

  // B comes back: the runners link again.
  b->start();
  ServeClient bob_again(b->port());
  ASSERT_TRUE(logged_in(bob_again, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, bob_again, "bob", "welcome-back", std::chrono::seconds(20)),
            "ann welcome-back")
      << a->log() << b->log();

  a->stop();
  b->stop();
}

// Over a real compressed link: messages cross both ways, a user's server
// ping comes back as a pong, an operator's ping of all servers is reported
// when it returns, the linked server list names the peer, and a disconnect
// ends the link.
TEST_F(MultiProcessLink, ServerCommandsAndPingsCrossTheLink) {
  // A answers in English, so that the pong report below can be read.
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"adm", "admpass1", 3}},
                                NodeSetup{{}, settings::ProtocolLocale::En});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient adm(a->port());
  ASSERT_TRUE(logged_in(adm, "adm admpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  // Both sides compress what they write: the burst and everything after
  // travel in containers.
  a->add_link(*b, "max");
  b->add_link(*a, "max");
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", std::chrono::seconds(20)), "ann linked")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "compressed-back", std::chrono::seconds(5)),
            "bob compressed-back")
      << a->log() << b->log();

  // A user's ping of the other server: answered by that server.
  (void)ann.drain(std::chrono::milliseconds(100));
  ann.send(750, "beta.test");
  auto pong = ann.read_until([](const ClientFrame& f) { return f.type == 750; }, std::chrono::seconds(5));
  ASSERT_FALSE(pong.empty()) << a->log() << b->log();
  EXPECT_EQ(pong.back().payload, "beta.test");

  // Ping all: started, and the pong reported to the operators.
  (void)adm.drain(std::chrono::milliseconds(100));
  adm.send(10120, "");
  auto reported = adm.read_until(
      [](const ClientFrame& f) { return f.type == 404 && f.payload.find("Pong from server beta.test [") == 0; },
      std::chrono::seconds(5));
  ASSERT_FALSE(reported.empty()) << a->log() << b->log();
  EXPECT_EQ(reported.back().payload.find("Pong from server beta.test ["), 0u) << describe(reported);

  // The linked server list, in its alias form, ends with the empty marker.
  // Asked again until B's row is in it. Bound: the link is already up, so
  // the first answer normally has it; a loaded machine may lag a few seconds.
  constexpr auto kListingBound = std::chrono::seconds(10);
  (void)adm.drain(std::chrono::milliseconds(100));
  std::vector<ClientFrame> listed;
  const std::string b_row_end = " " + std::to_string(b->port()) + " 1";
  const bool listed_b = wait_until(
      [&] {
        adm.send(10112, "");
        listed = adm.read_until([](const ClientFrame& f) { return f.type == 10112 && f.payload.empty(); },
                                std::chrono::seconds(3));
        return listed.size() >= 2u && listed[listed.size() - 2].payload.ends_with(b_row_end);
      },
      kListingBound, kRequestPollInterval);
  ASSERT_GE(listed.size(), 2u) << describe(listed);
  EXPECT_TRUE(listed_b) << describe(listed);

  // Disconnecting B ends the link (B, which keeps A's row, may dial again).
  adm.send(10101, "beta.test");
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test")) << a->log();

  a->stop();
  b->stop();
}

// A–B linked, then C links to B: A's link stays, A reaches C's user and
// finds C's file; kill -9 of B takes B and C with their users off A.
TEST_F(MultiProcessLink, AThirdServerBehindTheSecondIsReachedAndLostWithIt) {
  const ShortLinkQuietTime quiet;
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  auto c = node("gamma.test", {{"cid", "cidpass1", 1}});
  a->start();
  b->start();
  c->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ServeClient cid(c->port());
  ASSERT_TRUE(logged_in(cid, "cid cidpass1 6699 \"test-client 1.0\" 3"));
  cid.send(100, R"("C:\music\gamma tune.mp3" 0123456789abcdef0123456789abcdef 4000000 192 44100 240)");

  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "a-to-b", std::chrono::seconds(20)), "ann a-to-b")
      << a->log() << b->log();
  c->add_link(*b);
  b->add_link(*c);
  ASSERT_EQ(message_until_delivered(bob, cid, "cid", "b-to-c", std::chrono::seconds(20)), "bob b-to-c")
      << b->log() << c->log();
  // Across two links, both ways; A's own link stayed up.
  EXPECT_EQ(message_until_delivered(ann, cid, "cid", "a-to-c", std::chrono::seconds(10)), "ann a-to-c")
      << a->log() << b->log() << c->log();
  EXPECT_EQ(message_until_delivered(cid, ann, "ann", "c-to-a", std::chrono::seconds(10)), "cid c-to-a")
      << a->log() << b->log() << c->log();
  EXPECT_FALSE(has_line(a->log(), "BRELLIX_SERVER_LINK_ENDED")) << a->log();

  EXPECT_TRUE(has_line(a->log(), "BRELLIX_TEST_TIMERS")) << a->log();

  // A search on A finds C's file once both links have passed their quiet
  // time (links are not asked for searches before that); until then the
  // search comes back empty and is asked again, for ten seconds at least.
  bool found = false;
  std::string seen;
  (void)brellix::testing::wait_until(
      [&] {
        ann.send(200, R"(FILENAME CONTAINS "gamma" MAX_RESULTS 10)");
        auto answer = ann.read_until([](const ClientFrame& f) { return f.type == 202; });
        for (const auto& frame : answer) {
          if (frame.type == 201 && frame.payload.find("gamma tune") != std::string::npos &&
              frame.payload.find(" cid ") != std::string::npos)
            found = true;
        }
        seen += describe(answer);
        return found;
      },
      brellix::testing::kDefaultWaitBound, std::chrono::milliseconds(500));
  EXPECT_TRUE(found) << seen << a->log() << b->log() << c->log();

  ASSERT_TRUE(whois_online(ann, "cid")) << a->log();
  b->kill_hard();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_SERVER_LINK_ENDED host=beta.test reason=lost")) << a->log();
  for (const char* gone : {"bob", "cid"}) EXPECT_FALSE(whois_online(ann, gone)) << gone << "\n" << a->log();
  a->stop();
  c->stop();
}

// A row withdrawn over the administration ends its link, and the
// operators hear that the console, which speaks for the administration,
// asked for the delink.
TEST_F(MultiProcessLink, AWithdrawnRowIsAnnouncedAsADelinkTheConsoleAskedFor) {
  NodeSetup setup;
  setup.locale = settings::ProtocolLocale::En;
  setup.adjust = [](settings::OpenNapSettings& changed) { changed.console_username = "Console-alpha"; };
  auto a = ServeNodesTest::node("alpha.test", {{"boss", "bosspass1", 4}}, setup);
  a->start();
  const auto peer_port = free_loopback_port();
  a->add_link_to("beta.test", peer_port);
  auto admitted = admitted_link_peer(a->port(), "beta.test", peer_port, "Brellix Server 1.1.6");
  ASSERT_TRUE(admitted.result) << a->log();
  ASSERT_TRUE(read_through_burst(*admitted.peer)) << a->log();
  admitted.peer->write(8003, relayed_8003_payload(214, "0 0 0 10"));
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));

  Json row;
  row["hostname"] = "beta.test";
  row["port"] = peer_port;
  ASSERT_EQ(a->call("DELETE", "/api/v1/admin/linked-servers", row.dump()).status, 200u) << a->log();
  const std::string told = "Disconnected from beta.test - disconnect requested by Console-alpha.";
  auto frames = boss.read_until([&](const ClientFrame& f) { return f.type == 404 && f.payload == told; });
  EXPECT_TRUE(!frames.empty() && frames.back().payload == told) << describe(frames) << a->log();
  a->stop();
}

// A server linked behind the next one leaves it by losing its link or by a
// delink it was asked for: the operators two servers away hear which of
// the two it was.
TEST_F(MultiProcessLink, AServerBehindTheNextOneIsAnnouncedAsGoneOrDelinked) {
  NodeSetup setup;
  setup.locale = settings::ProtocolLocale::En;
  auto a = ServeNodesTest::node("alpha.test", {{"boss", "bosspass1", 4}}, setup);
  auto b = ServeNodesTest::node("beta.test", {}, setup);
  a->start();
  b->start();
  ServeClient boss(a->port());
  ASSERT_TRUE(logged_in(boss, "boss bosspass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  const auto told = [&](const std::string& text) {
    auto frames = boss.read_until([&](const ClientFrame& f) { return f.type == 404 && f.payload == text; },
                                  std::chrono::seconds(20));
    return !frames.empty() && frames.back().payload == text;
  };
  const auto gamma_port = free_loopback_port();
  b->add_link_to("gamma.test", gamma_port);
  struct Case {
    const char* how;
    std::function<void(std::unique_ptr<ScriptedLinkPeer>&)> leave;
    std::string heard;
  };
  const Case cases[] = {
      {"link lost", [](std::unique_ptr<ScriptedLinkPeer>& peer) { peer.reset(); },
       "Disconnected from gamma.test."},
      {"delinked", [](std::unique_ptr<ScriptedLinkPeer>& peer) { peer->write(8003, relayed_8003_payload(8027, "root")); },
       "Disconnected from gamma.test - disconnect requested by root."},
  };
  for (const auto& c : cases) {
    auto admitted = admitted_link_peer(b->port(), "gamma.test", gamma_port, "Brellix Server 1.1.6");
    ASSERT_TRUE(admitted.result) << c.how << "\n" << b->log();
    ASSERT_TRUE(read_through_burst(*admitted.peer)) << c.how << "\n" << b->log();
    admitted.peer->write(8003, relayed_8003_payload(214, "0 0 0 10"));
    ASSERT_TRUE(told("Server gamma.test linked thru beta.test.")) << c.how << "\n" << a->log() << b->log();
    c.leave(admitted.peer);
    EXPECT_TRUE(told(c.heard)) << c.how << "\n" << a->log() << b->log();
  }
  a->stop();
  b->stop();
}

}  // namespace
}  // namespace brellix::testing

// Two built servers on loopback, each with its own data root, ports and
// accounts, peering as a guild through guild-peer rows stored over each
// one's administration API: searches, browses, private messages, a shared
// channel and a download cross between them; a peer's users answer speed
// queries, are in the global user list and are held to the request-rate
// limit; a killed peer is seen as a lost connection and peers again after its
// restart; a third server holding a wrong key is refused on both sides; a
// renamed server is known by its new name at once, and its new names are
// reserved for logins; keys never reach a log.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "server/entry/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kGuildKey = "0123456789abcdef0123456789abcdef0a1b2c3d";
constexpr std::string_view kWrongKey = "fedcba9876543210fedcba9876543210ffee0011";

class guild_end_to_end : public ServeNodesTest {
 protected:
  std::unique_ptr<ServeNode> node(std::string name, const NodeAccounts& accounts) {
    return ServeNodesTest::node(std::move(name), accounts, NodeSetup{{}, settings::ProtocolLocale::En});
  }

  // The 201 payloads of one search, asked again until one comes back.
  // Bound: a new peer is asked once its session is up, which a loaded
  // machine may take ten seconds or more to reach.
  static constexpr auto kSearchReachesThePeers = std::chrono::seconds(20);
  static std::vector<std::string> search_until_found(ServeClient& client, const std::string& query) {
    std::vector<std::string> results;
    (void)wait_until([&] {
      client.send(200, query);
      for (const auto& frame : client.read_until([](const ClientFrame& f) { return f.type == 202; },
                                                 std::chrono::seconds(10))) {
        if (frame.type == 201) results.push_back(frame.payload);
      }
      return !results.empty();
    }, kSearchReachesThePeers, kRequestPollInterval);
    return results;
  }
};

TEST_F(guild_end_to_end, TwoServersPeerAndTheirUsersMeetAcrossTheGuild) {
  auto a = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"max", "maxpass1", 2}},
                                NodeSetup{{}, settings::ProtocolLocale::En, true});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}, {"cat", "catpass1", 1}});
  a->start();
  b->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  bob.send(100, R"("C:\music\dawn chorus.mp3" 0123456789abcdef0123456789abcdef 3000000 128 44100 200)");

  // One key, stored each way: both dial, one session each side stays.
  a->add_peer(*b, kGuildKey);
  b->add_peer(*a, kGuildKey);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=beta.test")) << a->log() << b->log();
  ASSERT_TRUE(wait_for_line(*b, "BRELLIX_GUILD_CONNECTED peer=alpha.test")) << a->log() << b->log();

  // Private messages cross both ways.
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
            "ann hello-from-alpha")
      << a->log() << b->log();
  EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(10)),
            "bob hello-from-beta")
      << a->log() << b->log();

  // A search finds Bob's file on the other server, without his address.
  const auto found = search_until_found(ann, R"(FILENAME CONTAINS "dawn" MAX_RESULTS 10)");
  ASSERT_EQ(found.size(), 1u) << a->log() << b->log();
  EXPECT_TRUE(found[0].starts_with(R"("C:\music\dawn chorus.mp3" )")) << found[0];
  EXPECT_TRUE(found[0].ends_with(" 3000000 128 44100 200 bob 0 3")) << found[0];

  // A browse of Bob lists his file from the other server and ends with
  // address 0, after the entry, in one reply.
  ann.send(211, "bob");
  auto listed = ann.read_until([](const ClientFrame& f) { return f.type == 213; }, std::chrono::seconds(20));
  ASSERT_FALSE(listed.empty()) << a->log() << b->log();
  std::vector<std::string> entries;
  for (const auto& frame : listed) {
    if (frame.type == 212) entries.push_back(frame.payload);
    EXPECT_NE(frame.type, 404) << frame.payload;
  }
  EXPECT_EQ(listed.back().payload, "bob 0");
  ASSERT_EQ(entries.size(), 1u) << describe(listed);
  EXPECT_TRUE(entries[0].starts_with(R"(bob "C:\music\dawn chorus.mp3" )")) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(" 3000000 128 44100 200")) << entries[0];

  // A download request crosses and its accept comes back as a 204.
  ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
  auto asked = bob.read_until([](const ClientFrame& f) { return f.type == 607; }, std::chrono::seconds(10));
  ASSERT_FALSE(asked.empty()) << a->log() << b->log();
  EXPECT_TRUE(asked.back().payload.starts_with(R"(ann "C:\music\dawn chorus.mp3")")) << asked.back().payload;
  bob.send(608, R"(ann "C:\music\dawn chorus.mp3")");
  auto accepted = ann.read_until([](const ClientFrame& f) { return f.type == 204; }, std::chrono::seconds(10));
  ASSERT_FALSE(accepted.empty()) << a->log() << b->log();
  EXPECT_TRUE(accepted.back().payload.starts_with("bob ")) << accepted.back().payload;

  // Bob is online for alpha's users: his speed, and a moderator's global
  // user list shows him as a user of beta.
  ann.send(600, "bob");
  auto speed = ann.read_until([](const ClientFrame& f) { return f.type == 601 || f.type == 404; });
  ASSERT_FALSE(speed.empty()) << a->log();
  EXPECT_EQ(speed.back().type, 601) << describe(speed);
  EXPECT_EQ(speed.back().payload, "bob 3") << describe(speed);
  ServeClient max(a->port());
  ASSERT_TRUE(logged_in(max, "max maxpass1 6699 \"test-client 1.0\" 3"));
  max.send(831, "beta.test -user -showserver");
  std::vector<ClientFrame> users;
  for (auto& frame : max.read_until([](const ClientFrame& f) { return f.type == 831; })) {
    if (frame.type == 832 || frame.type == 831) users.push_back(std::move(frame));
  }
  EXPECT_EQ(describe(users), describe(std::vector<ClientFrame>{{832, "bob 0.0.0.0 beta.test"}, {831, ""}})) << a->log();

  // Beta holds alpha's requesters to its request-rate limit: with one
  // request a window, ann's second request never reaches bob.
  auto limited = b->put_settings(
      "/api/v1/admin/settings/transfer-request-limit",
      R"({"enabled":true,"windowMinutes":10,"requestCount":1,"blockDuration":1,"blockUnit":"hours"})");
  ASSERT_EQ(limited.status, 200u) << limited.body << b->log();
  const auto is_request = [](const ClientFrame& f) { return f.type == 607; };
  ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
  EXPECT_TRUE(bob.read_type(607)) << a->log() << b->log();
  ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
  auto refused_request = ann.read_until([](const ClientFrame& f) { return f.type == 609; });
  ASSERT_FALSE(refused_request.empty()) << a->log() << b->log();
  EXPECT_EQ(refused_request.back().payload, R"(bob "C:\music\dawn chorus.mp3")") << describe(refused_request);
  auto after_limit = bob.drain(std::chrono::seconds(1));
  EXPECT_EQ(std::count_if(after_limit.begin(), after_limit.end(), is_request), 0) << describe(after_limit);

  // Joins and text cross in the channel both share.
  ann.send(400, "#lobby");
  ASSERT_TRUE(ann.read_type(405));
  bob.send(400, "#lobby");
  ASSERT_TRUE(bob.read_type(405));
  auto joined = ann.read_until(
      [](const ClientFrame& f) { return f.type == 406 && f.payload.starts_with("#lobby bob "); },
      std::chrono::seconds(10));
  ASSERT_FALSE(joined.empty()) << a->log() << b->log();
  bob.send(402, "#lobby good morning");
  auto heard = ann.read_until(
      [](const ClientFrame& f) { return f.type == 403 && f.payload == "#lobby bob good morning"; },
      std::chrono::seconds(10));
  EXPECT_FALSE(heard.empty()) << a->log() << b->log();
  bob.send(824, R"(#lobby "waves")");
  auto waved = ann.read_until([](const ClientFrame& f) { return f.type == 824; });
  ASSERT_FALSE(waved.empty()) << a->log() << b->log();
  EXPECT_EQ(waved.back().type, 824) << describe(waved);
  EXPECT_EQ(waved.back().payload, R"(#lobby bob "waves")") << describe(waved);

  // A user logging in after the peering is seen.
  ServeClient cat(b->port());
  ASSERT_TRUE(logged_in(cat, "cat catpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, cat, "cat", "hello-cat", std::chrono::seconds(10)), "ann hello-cat")
      << a->log() << b->log();

  // Beta killed: alpha loses the connection and bob with it; restarted,
  // it peers again.
  b->kill_hard();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_DISCONNECTED peer=beta.test")) << a->log();
  (void)ann.drain(std::chrono::milliseconds(200));
  ann.send(205, "bob are-you-there");
  auto offline = ann.read_until([](const ClientFrame& f) { return f.type == 404; }, std::chrono::seconds(5));
  EXPECT_FALSE(offline.empty()) << a->log();
  b->start();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=beta.test", 1, std::chrono::seconds(60))) << a->log();
  ServeClient bob_again(b->port());
  ASSERT_TRUE(logged_in(bob_again, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_EQ(message_until_delivered(ann, bob_again, "bob", "welcome-back", std::chrono::seconds(20)),
            "ann welcome-back")
      << a->log() << b->log();

  // A third server whose row holds a wrong key is refused on both sides as
  // a bad proof, and does not dial again at once.
  auto c = node("gamma.test", {});
  c->start();
  c->add_peer(*a, kWrongKey);
  a->add_peer(*c, kGuildKey);
  // Gamma dialled first and was refused as unknown; alpha's dial then fails
  // gamma's check of the proof, and each side logs the bad proof.
  EXPECT_TRUE(wait_for_line(*c, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=5 by=local"))
      << c->log() << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=outbound peer=gamma.test reason=5"))
      << c->log() << a->log();
  // A redial without the backoff would follow the refusal at once.
  const std::size_t refused = count_lines(a->log(), "peer=gamma.test reason=5");
  EXPECT_TRUE(stays_false([&] { return count_lines(a->log(), "peer=gamma.test reason=5") != refused; },
                          kProcessQuietPeriod))
      << a->log();

  // Alpha renamed while it runs: the guild knows it by its new name at once.
  // The new name is its own and cannot be a peer, the old one can, and a
  // server that knows alpha only by its new name peers with it. Its new
  // abbreviation is reserved for logins from then on: "alf" was free before.
  ServeClient alfred(a->port());
  EXPECT_TRUE(logged_in(alfred, "alfred alfpass1 6699 \"test-client 1.0\" 3"));
  auto renamed = a->put_settings("/api/v1/admin/settings/server-name",
                                 R"({"serverName":"alpha-two.test","displayName":"Alf"})");
  ASSERT_EQ(renamed.status, 200u) << renamed.body << a->log();
  auto own = a->post_peer_row("alpha-two.test", a->port(), kGuildKey, false);
  EXPECT_EQ(own.status, 409u) << own.body;
  EXPECT_NE(own.body.find("guild_peer_same_cluster"), std::string::npos) << own.body;
  auto old_name = a->post_peer_row("alpha.test", a->port(), kGuildKey, false);
  EXPECT_TRUE(old_name.status == 200u || old_name.status == 201u) << old_name.body;
  ServeClient alfie(a->port());
  EXPECT_FALSE(logged_in(alfie, "alfie alfpass1 6699 \"test-client 1.0\" 3"));
  auto d = node("delta.test", {});
  d->start();
  auto known = d->post_peer_row("alpha-two.test", a->port(), kGuildKey);
  ASSERT_TRUE(known.status == 200u || known.status == 201u) << known.body;
  a->add_peer(*d, kGuildKey);
  EXPECT_TRUE(wait_for_line(*d, "BRELLIX_GUILD_CONNECTED peer=alpha-two.test")) << d->log() << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=delta.test")) << d->log() << a->log();

  // Delta stops while alpha's inbound session is live: its listener is not
  // held up by that session.
  d->stop();
  c->stop();
  b->stop();
  a->stop();
  for (const auto* n : {a.get(), b.get(), c.get(), d.get()}) {
    const std::string logs = n->all_logs();
    EXPECT_EQ(logs.find(kGuildKey), std::string::npos) << logs;
    EXPECT_EQ(logs.find(kWrongKey), std::string::npos) << logs;
  }
}

}  // namespace
}  // namespace brellix::testing

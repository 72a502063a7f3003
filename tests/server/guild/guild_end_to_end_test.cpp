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
#include <deque>
#include <memory>

#include "testkit/serve_nodes.h"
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

  // Ends what the test left connected before the servers it reaches.
  void TearDown() override {
    clients_.clear();
    d_.reset();
    c_.reset();
    b_.reset();
    a_.reset();
    ServeNodesTest::TearDown();
  }

  // A client that stays connected until the test ends, as a user who does
  // not leave.
  ServeClient& client(const ServeNode& server) { return clients_.emplace_back(server.port()); }

  // One key, stored each way: both dial, one session each side stays.
  void peer_alpha_and_beta() {
    a_->add_peer(*b_, kGuildKey);
    b_->add_peer(*a_, kGuildKey);
    ASSERT_TRUE(wait_for_line(*a_, "BRELLIX_GUILD_CONNECTED peer=beta.test")) << a_->log() << b_->log();
    ASSERT_TRUE(wait_for_line(*b_, "BRELLIX_GUILD_CONNECTED peer=alpha.test")) << a_->log() << b_->log();
  }

  // Private messages cross both ways; a search finds Bob's file on the
  // other server, without his address.
  void messages_and_searches_cross(ServeClient& ann, ServeClient& bob) {
    ASSERT_EQ(message_until_delivered(ann, bob, "bob", "hello-from-alpha", std::chrono::seconds(20)),
              "ann hello-from-alpha")
        << a_->log() << b_->log();
    EXPECT_EQ(message_until_delivered(bob, ann, "ann", "hello-from-beta", std::chrono::seconds(10)),
              "bob hello-from-beta")
        << a_->log() << b_->log();

    // A search finds Bob's file on the other server, without his address.
    const auto found = search_until_found(ann, R"(FILENAME CONTAINS "dawn" MAX_RESULTS 10)");
    ASSERT_EQ(found.size(), 1u) << a_->log() << b_->log();
    EXPECT_TRUE(found[0].starts_with(R"("C:\music\dawn chorus.mp3" )")) << found[0];
    EXPECT_TRUE(found[0].ends_with(" 3000000 128 44100 200 bob 0 3")) << found[0];
  }

  // A browse of Bob lists his file from the other server and ends with
  // address 0, after the entry, in one reply.
  void browse_lists_the_peer_users_files(ServeClient& ann) {
    ann.send(211, "bob");
    auto listed = ann.read_until([](const ClientFrame& f) { return f.type == 213; }, std::chrono::seconds(20));
    ASSERT_FALSE(listed.empty()) << a_->log() << b_->log();
    std::vector<std::string> entries;
    for (const auto& frame : listed) {
      if (frame.type == 212) entries.push_back(frame.payload);
      EXPECT_NE(frame.type, 404) << frame.payload;
    }
    EXPECT_EQ(listed.back().payload, "bob 0");
    ASSERT_EQ(entries.size(), 1u) << describe(listed);
    EXPECT_TRUE(entries[0].starts_with(R"(bob "C:\music\dawn chorus.mp3" )")) << entries[0];
    EXPECT_TRUE(entries[0].ends_with(" 3000000 128 44100 200")) << entries[0];
  }

  // A download request crosses and its accept comes back as a 204.
  void download_request_crosses(ServeClient& ann, ServeClient& bob) {
    ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
    auto asked = bob.read_until([](const ClientFrame& f) { return f.type == 607; }, std::chrono::seconds(10));
    ASSERT_FALSE(asked.empty()) << a_->log() << b_->log();
    EXPECT_TRUE(asked.back().payload.starts_with(R"(ann "C:\music\dawn chorus.mp3")")) << asked.back().payload;
    bob.send(608, R"(ann "C:\music\dawn chorus.mp3")");
    auto accepted = ann.read_until([](const ClientFrame& f) { return f.type == 204; }, std::chrono::seconds(10));
    ASSERT_FALSE(accepted.empty()) << a_->log() << b_->log();
    EXPECT_TRUE(accepted.back().payload.starts_with("bob ")) << accepted.back().payload;
  }

  // Bob is online for alpha's users: his speed, and a moderator's global
  // user list shows him as a user of beta.
  void peer_user_is_online(ServeClient& ann) {
    ann.send(600, "bob");
    auto speed = ann.read_until([](const ClientFrame& f) { return f.type == 601 || f.type == 404; });
    ASSERT_FALSE(speed.empty()) << a_->log();
    EXPECT_EQ(speed.back().type, 601) << describe(speed);
    EXPECT_EQ(speed.back().payload, "bob 3") << describe(speed);
    ServeClient& max = client(*a_);
    ASSERT_TRUE(logged_in(max, "max maxpass1 6699 \"test-client 1.0\" 3"));
    max.send(831, "beta.test -user -showserver");
    std::vector<ClientFrame> users;
    for (auto& frame : max.read_until([](const ClientFrame& f) { return f.type == 831; })) {
      if (frame.type == 832 || frame.type == 831) users.push_back(std::move(frame));
    }
    EXPECT_EQ(describe(users), describe(std::vector<ClientFrame>{{832, "bob 0.0.0.0 beta.test"}, {831, ""}}))
        << a_->log();
  }

  // Beta holds alpha's requesters to its request-rate limit: with one
  // request a window, ann's second request never reaches bob.
  void requests_are_held_to_the_peer_limit(ServeClient& ann, ServeClient& bob) {
    auto limited = b_->put_settings(
        "/api/v1/admin/settings/transfer-request-limit",
        R"({"enabled":true,"windowMinutes":10,"requestCount":1,"blockDuration":1,"blockUnit":"hours"})");
    ASSERT_EQ(limited.status, 200u) << limited.body << b_->log();
    const auto is_request = [](const ClientFrame& f) { return f.type == 607; };
    ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
    EXPECT_TRUE(bob.read_type(607)) << a_->log() << b_->log();
    ann.send(203, R"(bob "C:\music\dawn chorus.mp3")");
    auto refused_request = ann.read_until([](const ClientFrame& f) { return f.type == 609; });
    ASSERT_FALSE(refused_request.empty()) << a_->log() << b_->log();
    EXPECT_EQ(refused_request.back().payload, R"(bob "C:\music\dawn chorus.mp3")") << describe(refused_request);
    auto after_limit = bob.drain(std::chrono::seconds(1));
    EXPECT_EQ(std::count_if(after_limit.begin(), after_limit.end(), is_request), 0) << describe(after_limit);
  }

  // Joins and text cross in the channel both share.
  void channel_is_shared(ServeClient& ann, ServeClient& bob) {
    ann.send(400, "#lobby");
    ASSERT_TRUE(ann.read_type(405));
    bob.send(400, "#lobby");
    ASSERT_TRUE(bob.read_type(405));
    auto joined = ann.read_until(
        [](const ClientFrame& f) { return f.type == 406 && f.payload.starts_with("#lobby bob "); },
        std::chrono::seconds(10));
    ASSERT_FALSE(joined.empty()) << a_->log() << b_->log();
    bob.send(402, "#lobby good morning");
    auto heard = ann.read_until(
        [](const ClientFrame& f) { return f.type == 403 && f.payload == "#lobby bob good morning"; },
        std::chrono::seconds(10));
    EXPECT_FALSE(heard.empty()) << a_->log() << b_->log();
    bob.send(824, R"(#lobby "waves")");
    auto waved = ann.read_until([](const ClientFrame& f) { return f.type == 824; });
    ASSERT_FALSE(waved.empty()) << a_->log() << b_->log();
    EXPECT_EQ(waved.back().type, 824) << describe(waved);
    EXPECT_EQ(waved.back().payload, R"(#lobby bob "waves")") << describe(waved);
  }

  // A user logging in after the peering is seen.
  void late_user_is_seen(ServeClient& ann) {
    ServeClient& cat = client(*b_);
    ASSERT_TRUE(logged_in(cat, "cat catpass1 6699 \"test-client 1.0\" 3"));
    EXPECT_EQ(message_until_delivered(ann, cat, "cat", "hello-cat", std::chrono::seconds(10)), "ann hello-cat")
        << a_->log() << b_->log();
  }

  // Beta killed: alpha loses the connection and bob with it; restarted,
  // it peers again.
  void killed_peer_peers_again(ServeClient& ann) {
    b_->kill_hard();
    ASSERT_TRUE(wait_for_line(*a_, "BRELLIX_GUILD_DISCONNECTED peer=beta.test")) << a_->log();
    (void)ann.drain(std::chrono::milliseconds(200));
    ann.send(205, "bob are-you-there");
    auto offline = ann.read_until([](const ClientFrame& f) { return f.type == 404; }, std::chrono::seconds(5));
    EXPECT_FALSE(offline.empty()) << a_->log();
    b_->start();
    ASSERT_TRUE(wait_for_line(*a_, "BRELLIX_GUILD_CONNECTED peer=beta.test", 1, std::chrono::seconds(60))) << a_->log();
    ServeClient& bob_again = client(*b_);
    ASSERT_TRUE(logged_in(bob_again, "bob bobpass1 6699 \"test-client 1.0\" 3"));
    EXPECT_EQ(message_until_delivered(ann, bob_again, "bob", "welcome-back", std::chrono::seconds(20)),
              "ann welcome-back")
        << a_->log() << b_->log();
  }

  // A third server whose row holds a wrong key is refused on both sides as
  // a bad proof, and does not dial again at once.
  void wrong_key_is_refused() {
    c_ = node("gamma.test", {});
    c_->start();
    c_->add_peer(*a_, kWrongKey);
    a_->add_peer(*c_, kGuildKey);
    // Gamma dialled first and was refused as unknown; alpha's dial then fails
    // gamma's check of the proof, and each side logs the bad proof.
    EXPECT_TRUE(wait_for_line(*c_, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=inbound reason=5 by=local"))
        << c_->log() << a_->log();
    EXPECT_TRUE(wait_for_line(*a_, "BRELLIX_GUILD_HANDSHAKE_REFUSED direction=outbound peer=gamma.test reason=5"))
        << c_->log() << a_->log();
    // A redial without the backoff would follow the refusal at once.
    const std::size_t refused = count_lines(a_->log(), "peer=gamma.test reason=5");
    EXPECT_TRUE(stays_false([&] { return count_lines(a_->log(), "peer=gamma.test reason=5") != refused; },
                            kProcessQuietPeriod))
        << a_->log();
  }

  // Alpha renamed while it runs: the guild knows it by its new name at once.
  // The new name is its own and cannot be a peer, the old one can, and a
  // server that knows alpha only by its new name peers with it. Its new
  // abbreviation is reserved for logins from then on: "alf" was free before.
  void renamed_server_is_known_by_its_new_name() {
    ServeClient& alfred = client(*a_);
    EXPECT_TRUE(logged_in(alfred, "alfred alfpass1 6699 \"test-client 1.0\" 3"));
    auto renamed = a_->put_settings("/api/v1/admin/settings/server-name",
                                   R"({"serverName":"alpha-two.test","displayName":"Alf"})");
    ASSERT_EQ(renamed.status, 200u) << renamed.body << a_->log();
    auto own = a_->post_peer_row("alpha-two.test", a_->port(), kGuildKey, false);
    EXPECT_EQ(own.status, 409u) << own.body;
    EXPECT_NE(own.body.find("guild_peer_same_cluster"), std::string::npos) << own.body;
    auto old_name = a_->post_peer_row("alpha.test", a_->port(), kGuildKey, false);
    EXPECT_TRUE(old_name.status == 200u || old_name.status == 201u) << old_name.body;
    ServeClient& alfie = client(*a_);
    EXPECT_FALSE(logged_in(alfie, "alfie alfpass1 6699 \"test-client 1.0\" 3"));
    d_ = node("delta.test", {});
    d_->start();
    auto known = d_->post_peer_row("alpha-two.test", a_->port(), kGuildKey);
    ASSERT_TRUE(known.status == 200u || known.status == 201u) << known.body;
    a_->add_peer(*d_, kGuildKey);
    EXPECT_TRUE(wait_for_line(*d_, "BRELLIX_GUILD_CONNECTED peer=alpha-two.test")) << d_->log() << a_->log();
    EXPECT_TRUE(wait_for_line(*a_, "BRELLIX_GUILD_CONNECTED peer=delta.test")) << d_->log() << a_->log();
  }

  // Delta stops while alpha's inbound session is live: its listener is not
  // held up by that session. No log holds a key.
  void stop_all_and_find_no_key_in_the_logs() {
    d_->stop();
    c_->stop();
    b_->stop();
    a_->stop();
    for (const auto* n : {a_.get(), b_.get(), c_.get(), d_.get()}) {
      const std::string logs = n->all_logs();
      EXPECT_EQ(logs.find(kGuildKey), std::string::npos) << logs;
      EXPECT_EQ(logs.find(kWrongKey), std::string::npos) << logs;
    }
  }

  std::unique_ptr<ServeNode> a_;  // alpha.test
  std::unique_ptr<ServeNode> b_;  // beta.test
  std::unique_ptr<ServeNode> c_;  // gamma.test, holding a wrong key
  std::unique_ptr<ServeNode> d_;  // delta.test, knowing alpha by its new name
  std::deque<ServeClient> clients_;
};

TEST_F(guild_end_to_end, TwoServersPeerAndTheirUsersMeetAcrossTheGuild) {
  a_ = ServeNodesTest::node("alpha.test", {{"ann", "annpass1", 1}, {"max", "maxpass1", 2}},
                            NodeSetup{{}, settings::ProtocolLocale::En, true});
  b_ = node("beta.test", {{"bob", "bobpass1", 1}, {"cat", "catpass1", 1}});
  a_->start();
  b_->start();
  ServeClient ann(a_->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b_->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  bob.send(100, R"("C:\music\dawn chorus.mp3" 0123456789abcdef0123456789abcdef 3000000 128 44100 200)");

  ASSERT_NO_FATAL_FAILURE(peer_alpha_and_beta());
  ASSERT_NO_FATAL_FAILURE(messages_and_searches_cross(ann, bob));
  ASSERT_NO_FATAL_FAILURE(browse_lists_the_peer_users_files(ann));
  ASSERT_NO_FATAL_FAILURE(download_request_crosses(ann, bob));
  ASSERT_NO_FATAL_FAILURE(peer_user_is_online(ann));
  ASSERT_NO_FATAL_FAILURE(requests_are_held_to_the_peer_limit(ann, bob));
  ASSERT_NO_FATAL_FAILURE(channel_is_shared(ann, bob));
  ASSERT_NO_FATAL_FAILURE(late_user_is_seen(ann));
  ASSERT_NO_FATAL_FAILURE(killed_peer_peers_again(ann));
  ASSERT_NO_FATAL_FAILURE(wrong_key_is_refused());
  ASSERT_NO_FATAL_FAILURE(renamed_server_is_known_by_its_new_name());
  stop_all_and_find_no_key_in_the_logs();
}

}  // namespace
}  // namespace brellix::testing

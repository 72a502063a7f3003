// The link-cluster rule of guild peering between built servers: a server
// linked to another one that runs this product peers as a guild; a linked
// server of another program makes its whole cluster ineligible, which
// closes the guild session on both sides until that server leaves; and two
// guild peers that come to share one link cluster are no longer peers. The
// users of a linked server reach the guild peers as users of the cluster:
// live, in a new session's synchronisation, and gone when they leave. A
// guild user never takes the nick of a linked server's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "testkit/serve_nodes.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

constexpr std::string_view kGuildKey = "0123456789abcdef0123456789abcdef0a1b2c3d";

class guild_cluster_end_to_end : public ServeNodesTest {
 protected:
  std::unique_ptr<ServeNode> node(std::string name, const NodeAccounts& accounts) {
    return ServeNodesTest::node(std::move(name), accounts, NodeSetup{{}, settings::ProtocolLocale::En});
  }
  // Whether a whois of `nick` answers, within `limit`, as a guild user of
  // `server` (`shown`) or as no such user (not `shown`).
  static bool whois_until(ServeClient& client, const std::string& nick, const std::string& server, bool shown,
                          std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
          client.send(603, nick);
          // 604 for an online user; 404 or 605 (seen before) for one who is not.
          auto frames = client.read_until(
              [](const ClientFrame& f) { return f.type == 604 || f.type == 404 || f.type == 605; },
              std::chrono::seconds(2));
          if (frames.empty() || (frames.back().type != 604 && frames.back().type != 404 && frames.back().type != 605)) {
            return false;
          }
          const bool found = frames.back().type == 604 && frames.back().payload.find(server) != std::string::npos;
          return found == shown;
        },
        limit, kRequestPollInterval);
  }
  void cluster_rules(const std::unique_ptr<ServeNode>& a, const std::unique_ptr<ServeNode>& b,
                     const std::unique_ptr<ServeNode>& g);
};

TEST_F(guild_cluster_end_to_end, OnlyAClusterOfThisProductPeersAndNeverWithItself) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  auto g = node("gamma.test", {{"gil", "gilpass1", 1}});
  // A client's read throws when a server closes its connection: the nodes'
  // logs then say why.
  try {
    cluster_rules(a, b, g);
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what() << "\n" << a->log() << b->log() << g->log();
  }
}

void guild_cluster_end_to_end::cluster_rules(const std::unique_ptr<ServeNode>& a, const std::unique_ptr<ServeNode>& b,
                                             const std::unique_ptr<ServeNode>& g) {
  a->start();
  b->start();
  g->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  auto bob = std::make_unique<ServeClient>(b->port());
  ASSERT_TRUE(logged_in(*bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));

  // Alpha and beta form one link cluster; both run this product, so alpha
  // may peer with gamma.
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, *bob, "bob", "linked", std::chrono::seconds(30)), "ann linked")
      << a->log() << b->log();
  a->add_peer(*g, kGuildKey);
  g->add_peer(*a, kGuildKey);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=gamma.test")) << a->log() << g->log();
  ASSERT_TRUE(wait_for_line(*g, "BRELLIX_GUILD_CONNECTED peer=alpha.test")) << a->log() << g->log();
  EXPECT_EQ(a->log().find("BRELLIX_GUILD_CLUSTER_INELIGIBLE"), std::string::npos) << a->log();
  // Bob, a user of alpha's linked server, is one of alpha's users for gamma.
  ServeClient gil(g->port());
  ASSERT_TRUE(logged_in(gil, "gil gilpass1 6699 \"test-client 1.0\" 3"));
  EXPECT_TRUE(whois_until(gil, "bob", "alpha.test", true)) << a->log() << g->log();
  // Gil's private message reaches him on beta under gil's guild label,
  // which alpha announced to beta as one of its own users.
  const auto to_bob = message_until_delivered(gil, *bob, "bob", "guild-to-linked", std::chrono::seconds(15));
  EXPECT_TRUE(to_bob.starts_with("gil")) << to_bob << a->log() << b->log() << g->log();

  // A server of another program links to alpha: the cluster cannot take
  // part in the guild, and the session ends on both sides with code 14.
  a->add_link_to("other.test", 9998, "auto", std::nullopt);
  auto admitted = admitted_link_peer(a->port(), "other.test", 9998, "OtherNap 0.9");
  ASSERT_TRUE(admitted.result) << a->log();
  auto other = std::move(admitted.peer);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CLUSTER_INELIGIBLE servers=other.test")) << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_DISCONNECTED peer=gamma.test reason=14 by=local")) << a->log();
  EXPECT_TRUE(wait_for_line(*g, "BRELLIX_GUILD_DISCONNECTED peer=alpha.test reason=14 by=remote")) << g->log();
  auto listed = a->call("GET", "/api/v1/admin/guild-peers");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(nlohmann::json::parse(listed.body)["availability"]["ineligibleServers"],
            nlohmann::json::array({"other.test"}))
      << listed.body;
  const std::size_t connected = count_lines(a->log(), "BRELLIX_GUILD_CONNECTED peer=gamma.test");

  // It leaves: the cluster is eligible again and alpha dials at once
  // (gamma itself backs off for half a minute after code 14).
  other.reset();
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CLUSTER_ELIGIBLE")) << a->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=gamma.test", connected)) << a->log() << g->log();
  // The new session's synchronisation tells gamma of bob again; once he
  // leaves beta, gamma no longer knows him.
  EXPECT_TRUE(whois_until(gil, "bob", "alpha.test", true)) << a->log() << g->log();
  bob.reset();
  EXPECT_TRUE(whois_until(gil, "bob", "alpha.test", false)) << a->log() << b->log() << g->log();

  // Gamma links to beta, so alpha and gamma share one link cluster: the
  // guild session between them ends as same-cluster (code 13) on both
  // sides, and gamma refuses beta as a guild peer.
  g->add_link(*b);
  b->add_link(*g);
  const auto same_cluster = [&] {
    return count_lines(a->log(), "BRELLIX_GUILD_SAME_CLUSTER peer=gamma.test detail=same-cluster local peer=gamma.test") +
           count_lines(g->log(), "BRELLIX_GUILD_SAME_CLUSTER peer=alpha.test detail=same-cluster local peer=alpha.test");
  };
  (void)brellix::testing::wait_until([&] { return same_cluster() > 0; }, std::chrono::seconds(30),
                                     std::chrono::milliseconds(100));
  EXPECT_GT(same_cluster(), 0u) << a->log() << g->log();
  EXPECT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_DISCONNECTED peer=gamma.test reason=13")) << a->log();
  EXPECT_TRUE(wait_for_line(*g, "BRELLIX_GUILD_DISCONNECTED peer=alpha.test reason=13")) << g->log();
  auto refused = g->post_peer(*b, kGuildKey);
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "guild_peer_same_cluster") << refused.body;

  g->stop();
  b->stop();
  a->stop();
}

// A guild user whose nick a user of a linked server holds here is shown
// under a qualified name: the plain nick stays the linked user's.
TEST_F(guild_cluster_end_to_end, AGuildUserNeverTakesTheNickOfALinkedUser) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}, {"max", "maxpass1", 3}});
  auto b = node("beta.test", {{"bob", "bobpass1", 1}});
  auto g = node("gamma.test", {{"bob", "bobpass2", 1}});
  a->start();
  b->start();
  g->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient bob(b->port());
  ASSERT_TRUE(logged_in(bob, "bob bobpass1 6699 \"test-client 1.0\" 3"));
  ServeClient guild_bob(g->port());
  ASSERT_TRUE(logged_in(guild_bob, "bob bobpass2 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, bob, "bob", "linked", std::chrono::seconds(30)), "ann linked")
      << a->log() << b->log();
  a->add_peer(*g, kGuildKey);
  g->add_peer(*a, kGuildKey);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=gamma.test")) << a->log() << g->log();

  // Gamma's bob, as alpha's users see him.
  ServeClient max(a->port());
  ASSERT_TRUE(logged_in(max, "max maxpass1 6699 \"test-client 1.0\" 3"));
  std::vector<std::string> listed;
  (void)wait_until(
      [&] {
        listed.clear();
        max.send(831, "gamma.test -user -showserver");
        for (const auto& frame : max.read_until([](const ClientFrame& f) { return f.type == 831; })) {
          if (frame.type == 832) listed.push_back(frame.payload);
        }
        return !listed.empty();
      },
      std::chrono::seconds(20), kRequestPollInterval);
  ASSERT_EQ(listed.size(), 1u) << a->log() << g->log();
  EXPECT_TRUE(listed[0].starts_with("bob(")) << listed[0];
  EXPECT_TRUE(listed[0].ends_with(" gamma.test")) << listed[0];
  // The plain nick still reaches the linked user.
  EXPECT_EQ(message_until_delivered(ann, bob, "bob", "still-beta", std::chrono::seconds(10)), "ann still-beta")
      << a->log() << b->log();

  g->stop();
  b->stop();
  a->stop();
}

// A linked server's user pings a guild peer's user by the name the cluster
// shows (nick and peer): the ping goes on through the guild and reaches her.
TEST_F(guild_cluster_end_to_end, ALinkedUsersPingReachesAGuildUser) {
  auto a = node("alpha.test", {{"ann", "annpass1", 1}});
  auto b = node("beta.test", {{"carl", "carlpass1", 1}});
  auto g = node("gamma.test", {{"gil", "gilpass1", 1}});
  a->start();
  b->start();
  g->start();
  ServeClient ann(a->port());
  ASSERT_TRUE(logged_in(ann, "ann annpass1 6699 \"test-client 1.0\" 3"));
  ServeClient carl(b->port());
  ASSERT_TRUE(logged_in(carl, "carl carlpass1 6699 \"test-client 1.0\" 3"));
  ServeClient gil(g->port());
  ASSERT_TRUE(logged_in(gil, "gil gilpass1 6699 \"test-client 1.0\" 3"));
  a->add_link(*b);
  b->add_link(*a);
  ASSERT_EQ(message_until_delivered(ann, carl, "carl", "linked", std::chrono::seconds(30)), "ann linked")
      << a->log() << b->log();
  a->add_peer(*g, kGuildKey);
  g->add_peer(*a, kGuildKey);
  ASSERT_TRUE(wait_for_line(*a, "BRELLIX_GUILD_CONNECTED peer=gamma.test")) << a->log() << g->log();

  std::optional<std::string> heard;
  (void)wait_until(
      [&] {
        carl.send(751, "gil(gamma.test) 4242");
        for (const auto& frame : gil.read_until(
                 [](const ClientFrame& f) { return f.type == 751 && f.payload.starts_with("carl"); },
                 std::chrono::seconds(2))) {
          if (frame.type == 751 && frame.payload.starts_with("carl")) heard = frame.payload;
        }
        return heard.has_value();
      },
      std::chrono::seconds(30), kRequestPollInterval);
  ASSERT_TRUE(heard) << a->log() << b->log() << g->log();
  EXPECT_TRUE(heard->ends_with(" 4242")) << *heard;

  g->stop();
  b->stop();
  a->stop();
}

}  // namespace
}  // namespace brellix::testing

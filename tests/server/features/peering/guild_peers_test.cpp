// Guild peer helpers: close codes, the status states, the connect claim and
// request, and the visible users.
#include "features/peering/guild_peers.h"

#include <gtest/gtest.h>

#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using testing::FakeGuild;
using testing::guild_user;

TEST(GuildCloses, CodesByKindAndOrigin) {
  EXPECT_EQ(new_local_close_record(0, 0, "x").code, 1);
  EXPECT_EQ(new_local_close_record(13, 0, "x").code, 14);
  EXPECT_EQ(new_local_close_record(40, 0, "x").code, 1);
  auto custom = new_local_close_record(14, 9, "custom");
  EXPECT_EQ(custom.code, 9);
  EXPECT_EQ(custom.kind, 255);
  EXPECT_EQ(custom.by, "local");
  EXPECT_EQ(custom.description, "custom");
  EXPECT_TRUE(custom.at);
  auto plain = new_local_close_record(3, 0, "gone");
  EXPECT_EQ(plain.code, 4);
  EXPECT_EQ(plain.kind, 255);
  auto remote = new_remote_close(14, 11, "theirs");
  EXPECT_EQ(remote.by, "remote");
  EXPECT_EQ(remote.code, 11);
  EXPECT_EQ(remote.kind, 255);
  auto network = new_network_close("reset");
  EXPECT_EQ(network.by, "network");
  EXPECT_EQ(network.code, 8);
}

TEST(GuildPeerStatusTest, StatesOfConfiguredAndUnknownPeers) {
  FakeGuild guild;
  guild.users.push_back(guild_user("live.example", "a"));
  guild.users.push_back(guild_user("live.example", "b"));
  guild.peer_entry("off.example").enabled = false;
  guild.peer_entry("wait.example").next_retry = 5000;
  guild.peer_entry("dial.example").connecting = true;
  guild.peer_entry("idle.example").last_error = "refused";
  auto queue = guild.connect_peer("live.example", {0, 3});

  EXPECT_EQ(peer_status(guild, "off.example").state, "disabled");
  EXPECT_EQ(peer_status(guild, "wait.example").state, "waiting");
  EXPECT_EQ(peer_status(guild, "wait.example").next_retry, 5000);
  EXPECT_EQ(peer_status(guild, "dial.example").state, "connecting");
  EXPECT_EQ(peer_status(guild, "idle.example").last_error, "refused");
  EXPECT_EQ(peer_status(guild, "unknown.example").state, "idle");
  auto live = peer_status(guild, "live.example");
  EXPECT_EQ(live.state, "connected");
  EXPECT_EQ(live.direction, GuildDirection::Outbound);
  EXPECT_GT(live.connected_seconds, 0u);
  EXPECT_EQ(live.capabilities, (std::vector<std::string>{"chat", "search"}));
  EXPECT_EQ(live.users, 2u);
  EXPECT_EQ(live.presence_total, 7u);

  guild.poison_peer_table();
  auto poisoned = peer_status(guild, "live.example");
  EXPECT_EQ(poisoned.state, "state-unavailable");
  EXPECT_EQ(poisoned.users, 2u);
}

TEST(GuildConnect, ClaimOnlyAnIdleEnabledPeer) {
  FakeGuild guild;
  auto& idle = guild.peer_entry("idle.example");
  idle.connect_host = "203.0.113.5";
  idle.port = 7777;
  idle.next_retry = 100;
  guild.peer_entry("off.example").enabled = false;
  auto queue = guild.connect_peer("live.example", {0});

  auto claim = claim_peer_for_connect(guild, "idle.example");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->connect_host, "203.0.113.5");
  EXPECT_EQ(claim->port, 7777);
  EXPECT_EQ(claim->next_retry, 100);
  EXPECT_TRUE(guild.peer_entry("idle.example").connecting);
  EXPECT_FALSE(guild.peer_entry("idle.example").next_retry);
  EXPECT_FALSE(claim_peer_for_connect(guild, "idle.example"));  // already connecting
  EXPECT_FALSE(claim_peer_for_connect(guild, "live.example"));
  EXPECT_FALSE(claim_peer_for_connect(guild, "off.example"));
  EXPECT_FALSE(claim_peer_for_connect(guild, "unknown.example"));

  EXPECT_TRUE(request_peer_connect(guild, "IDLE.example"));
  EXPECT_TRUE(guild.peer_entry("idle.example").connect_now);
  EXPECT_EQ(guild.woken, std::vector<std::string>{"idle.example"});
  EXPECT_FALSE(request_peer_connect(guild, "unknown.example"));
}

TEST(GuildUsers, VisibleUsersUnderTheirNamesHere) {
  FakeGuild guild;
  guild.peer_entry("peer.example");
  guild.users.push_back(guild_user("peer.example", "zed"));
  auto hidden = guild_user("peer.example", "ghost");
  hidden.hidden = true;
  guild.users.push_back(hidden);
  guild.renames["zed"] = "zed(PX)";

  guild.users.push_back(guild_user("peer.example", "unnamed"));
  guild.unshown.insert("unnamed");

  auto visible = list_visible_guild_users(guild);
  ASSERT_TRUE(visible);
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*visible)[0].first.nick, "zed(PX)");
  EXPECT_EQ((*visible)[0].second, "peer.example");

  guild.poison_peer_table();
  EXPECT_FALSE(list_visible_guild_users(guild));
}

}  // namespace
}  // namespace brellix::features

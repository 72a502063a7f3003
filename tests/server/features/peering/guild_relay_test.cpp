// The guild relay of user messages: kinds and their capabilities, the body
// forms, the byte budget to the exact limit, senders that the guild reports
// itself, invites, transfer failures and private messages to guild users.
#include "features/peering/guild_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "features/command/runtime_steps.h"
#include "testkit/command_runtime_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using testing::drain_texts;
using testing::FakeGuild;
using testing::guild_user;

class GuildRelayTest : public ::testing::Test {
 protected:
  GuildRelayTest() {
    auto zed = guild_user("peer.example", "Zed");
    zed.channel_keys = {"#music"};
    guild_.users.push_back(zed);
    guild_.users.push_back(guild_user("peer.example", "inside"));
    guild_.shared_channels = {{"#music", "#Music"}, {"#talk", "#Talk"}};
  }
  FakeGuild guild_;
};

TEST(GuildRelayKinds, TypesAndCapabilities) {
  struct Case {
    RelayKind kind;
    std::uint16_t type;
    GuildCapability capability;
  };
  for (const auto& c : {Case{RelayKind::ChannelInvite, 430, GuildCapability::Chat},
                        Case{RelayKind::QueueLimit, 619, GuildCapability::Xfer},
                        Case{RelayKind::DataPortError, 626, GuildCapability::Xfer},
                        Case{RelayKind::BrowseRequest, 640, GuildCapability::Browse},
                        Case{RelayKind::BrowseAccept, 641, GuildCapability::Browse},
                        Case{RelayKind::Ping, 751, GuildCapability::Im}, Case{RelayKind::Pong, 752, GuildCapability::Im}}) {
    EXPECT_EQ(relay_kind_type(c.kind), c.type);
    EXPECT_EQ(relay_kind_capability(c.kind), c.capability);
  }
  EXPECT_EQ(render_relay_body(RelayTargetText{"zed", std::nullopt}), "zed");
  EXPECT_EQ(render_relay_body(RelayTargetText{"zed", "hi there"}), "zed hi there");
  EXPECT_EQ(render_relay_body(RelayTargetFile{"zed", "a b.mp3", std::nullopt}), "zed \"a b.mp3\"");
  EXPECT_EQ(render_relay_body(RelayTargetFile{"zed", "a.mp3", 3}), "zed \"a.mp3\" 3");
  EXPECT_EQ(render_relay_body(RelayTargetChannel{"zed", "#Music"}), "zed #Music");
}

TEST(GuildTokens, NickAndAbbreviationRules) {
  EXPECT_TRUE(is_valid_guild_token("alice"));
  EXPECT_FALSE(is_valid_guild_token(""));
  EXPECT_FALSE(is_valid_guild_token("al ice"));
  EXPECT_FALSE(is_valid_guild_token("al\"ice"));
  EXPECT_FALSE(is_valid_guild_token("al\x7f"));
  EXPECT_FALSE(is_valid_guild_token(std::string(256, 'a')));
  EXPECT_FALSE(is_valid_guild_token("\xff"));
  EXPECT_TRUE(is_valid_abbreviation("JP"));
  EXPECT_TRUE(is_valid_abbreviation("\xE6\x97\xA5"));
  EXPECT_FALSE(is_valid_abbreviation("-"));
  EXPECT_FALSE(is_valid_abbreviation("a(b"));
  EXPECT_FALSE(is_valid_abbreviation(std::string(17, 'a')));
}

TEST_F(GuildRelayTest, PingCarriesTheTargetAloneWithoutText) {
  auto queue = guild_.connect_peer("peer.example", {1});
  EXPECT_TRUE(relay_ping_to_guild(guild_, "alice", "zed", 751, std::string()));
  EXPECT_TRUE(relay_ping_to_guild(guild_, "alice", "zed", 752, std::string("12345")));
  EXPECT_FALSE(relay_ping_to_guild(guild_, "alice", "zed", 620, std::nullopt));  // not a ping type
  EXPECT_FALSE(relay_ping_to_guild(guild_, "alice", "nobody", 751, std::nullopt));
  // A sender the guild reports as one of its users, or an invalid nick.
  EXPECT_FALSE(relay_ping_to_guild(guild_, "inside", "zed", 751, std::nullopt));
  EXPECT_FALSE(relay_ping_to_guild(guild_, "al ice", "zed", 751, std::nullopt));
  EXPECT_EQ(drain_texts(queue), (std::vector<std::string>{"9080 home.example alice 751 0 0 Zed",
                                                          "9080 home.example alice 752 0 0 Zed 12345"}));
  // Data-port errors need xfer.
  EXPECT_FALSE(relay_ping_to_guild(guild_, "alice", "zed", 626, std::nullopt));
}

TEST_F(GuildRelayTest, OnlyBrowseKindsCarryAnAddress) {
  auto queue = guild_.connect_peer("peer.example", {2, 4});
  const RemoteGuildUser zed = *guild_.resolve_remote_user("zed");
  EXPECT_TRUE(send_guild_relay(guild_, "alice", zed, RelayKind::BrowseRequest, RelayTargetAlone{"Zed"}, 0x01020304, 6699));
  EXPECT_TRUE(send_guild_relay(guild_, "alice", zed, RelayKind::QueueLimit, RelayTargetFile{"Zed", "a.mp3", 2},
                               0x01020304, 6699));
  EXPECT_EQ(drain_texts(queue), (std::vector<std::string>{"9080 home.example alice 640 16909060 6699 Zed",
                                                          "9080 home.example alice 619 0 0 Zed \"a.mp3\" 2"}));
  guild_.refuse_encoding = true;
  EXPECT_FALSE(send_guild_relay(guild_, "alice", zed, RelayKind::BrowseAccept, RelayTargetAlone{"Zed"}, 0, 0));
  EXPECT_TRUE(guild_.dropped.empty());  // an encoding failure leaves the peer alone
}

TEST_F(GuildRelayTest, ByteBudgetAcceptsTheExactLimitAndClosesThePeerBeyondIt) {
  const std::string expected = "9080 home.example alice 751 0 0 Zed";
  auto queue = guild_.connect_peer("peer.example", {1}, expected.size());
  EXPECT_TRUE(relay_ping_to_guild(guild_, "alice", "zed", 751, std::nullopt));
  EXPECT_TRUE(guild_.dropped.empty());
  EXPECT_FALSE(relay_ping_to_guild(guild_, "alice", "zed", 751, std::nullopt));
  EXPECT_EQ(guild_.dropped, std::vector<std::string>{"peer.example"});
  EXPECT_EQ(drain_texts(queue), std::vector<std::string>{expected});
  // The refused frame's charge was given back.
  auto table = guild_.peer_table().lock();
  EXPECT_EQ((*table)->at("peer.example").session->queued_bytes->load(), expected.size());
}

// Senders on several threads never queue past the budget, and the counter
// holds exactly what was queued.
TEST_F(GuildRelayTest, ConcurrentSendersStayWithinTheBudget) {
  const std::size_t length = std::string("9080 home.example alice 751 0 0 Zed").size();
  auto queue = guild_.connect_peer("peer.example", {1}, 10 * length);
  std::atomic<std::uint64_t> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (relay_ping_to_guild(guild_, "alice", "zed", 751, std::nullopt)) ++accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(accepted.load(), 1u);
  EXPECT_LE(accepted.load(), 10u);
  EXPECT_EQ(drain_texts(queue).size(), accepted.load());
  auto table = guild_.peer_table().lock();
  EXPECT_EQ((*table)->at("peer.example").session->queued_bytes->load(), accepted.load() * length);
}

TEST_F(GuildRelayTest, ClosedPeerQueueClosesThePeer) {
  {
    auto queue = guild_.connect_peer("peer.example", {1});
  }
  EXPECT_FALSE(relay_ping_to_guild(guild_, "alice", "zed", 751, std::nullopt));
  EXPECT_EQ(guild_.dropped, std::vector<std::string>{"peer.example"});
}

TEST_F(GuildRelayTest, ChannelInviteAnswers) {
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "zed", "#music"), 255);  // peer not connected
  auto queue = guild_.connect_peer("peer.example", {0});
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "nobody", "#talk"), 255);
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "zed", "#Music"), 1);  // already a member
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "zed", "#private"), 2);
  guild_.channel_relay = false;
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "zed", "#talk"), 2);
  guild_.channel_relay = true;
  EXPECT_EQ(relay_channel_invite(guild_, "alice", "zed", "#TALK"), 0);
  EXPECT_EQ(relay_channel_invite(guild_, "inside", "zed", "#talk"), 2);
  EXPECT_EQ(drain_texts(queue), std::vector<std::string>{"9080 home.example alice 430 0 0 Zed #Talk"});
}

TEST_F(GuildRelayTest, TransferFailureNotices) {
  auto queue = guild_.connect_peer("peer.example", {4});
  EXPECT_FALSE(relay_transfer_failure(guild_, "nobody", 206, "bob \"a.mp3\""));
  EXPECT_TRUE(relay_transfer_failure(guild_, "zed", 204, "bob \"a.mp3\""));
  EXPECT_TRUE(relay_transfer_failure(guild_, "zed", 206, "bob \"a.mp3\""));
  EXPECT_TRUE(relay_transfer_failure(guild_, "zed", 609, "bob \"b c.mp3\""));
  EXPECT_TRUE(relay_transfer_failure(guild_, "zed", 206, "bob a.mp3"));  // unreadable: logged, dropped
  EXPECT_EQ(drain_texts(queue), (std::vector<std::string>{"9063 home.example Zed bob a.mp3",
                                                          "9065 home.example Zed bob b c.mp3 3"}));
  EXPECT_EQ(parse_transfer_failure_payload("bob \"a\"b\""), std::nullopt);
  EXPECT_EQ(parse_transfer_failure_payload("bob \"a\""), (TransferFailurePayload{"bob", "a"}));
}

TEST_F(GuildRelayTest, PrivateMessagesToGuildUsers) {
  auto queue = guild_.connect_peer("peer.example", {0});  // no im
  EXPECT_FALSE(send_guild_private_message(guild_, "alice", "zed", "hi", false));
  EXPECT_FALSE(send_guild_private_message(guild_, "alice", "nobody", "hi", false));
  EXPECT_TRUE(drain_texts(queue).empty());

  auto im = guild_.connect_peer("peer.example", {1});
  EXPECT_TRUE(send_guild_private_message(guild_, "alice", "zed", "later", true));
  EXPECT_TRUE(send_guild_private_message(guild_, "alice", "zed", "again", true));
  EXPECT_EQ((guild_.peer_entry("peer.example").private_message_pairs[{"alice", "Zed"}]), 2u);
  EXPECT_TRUE(send_guild_private_message(guild_, "alice", "zed", "live now", false));
  EXPECT_FALSE(guild_.peer_entry("peer.example").private_message_pairs.contains({"alice", "Zed"}));
  EXPECT_FALSE(send_guild_private_message(guild_, "a\"b", "zed", "x", false));
  EXPECT_FALSE(send_guild_private_message(guild_, "a b", "zed", "x", false));
  EXPECT_EQ(drain_texts(im), (std::vector<std::string>{"9030 home.example Zed alice later",
                                                       "9030 home.example Zed alice again",
                                                       "9030 home.example Zed alice live now"}));
  guild_.poison_peer_table();
  EXPECT_FALSE(send_guild_private_message(guild_, "alice", "zed", "x", false));
}

class GuildPingFromSession : public testing::EffectsTest {};

TEST_F(GuildPingFromSession, DecodesTheTextWithTheSendersFlag) {
  auto guild = std::make_shared<FakeGuild>();
  guild->users.push_back(guild_user("peer.example", "Zed"));
  auto queue = guild->connect_peer("peer.example", {1});
  EXPECT_FALSE(relay_ping_from_session(delivered(builder()), "alice", "zed", 751, std::nullopt, protocol::Encoding::Cp932));
  auto runtime = with_service_group(delivered(builder()), GuildServiceGroup{guild, nullptr});
  EXPECT_TRUE(relay_ping_from_session(runtime, "alice", "zed", 751, std::string_view("\x82\xa0"), protocol::Encoding::Cp932));
  EXPECT_FALSE(relay_ping_from_session(runtime, "alice", "zed", 751, std::string_view("\x82"), protocol::Encoding::Cp932));
  EXPECT_EQ(drain_texts(queue), std::vector<std::string>{"9080 home.example alice 751 0 0 Zed \xE3\x81\x82"});
}

}  // namespace
}  // namespace brellix::features

// The relayed channel families over the live channels of a migrated
// database: settings, kicks, drops, operators, voices, ban lists,
// invitations, the remote user's own attributes and the voice and operator
// statements (8009, 8010) with their answers.
#include <gtest/gtest.h>

#include "channels/channel_attributes.h"
#include "channels/channel_registry.h"
#include "links/link_table.h"
#include "relayed_fixture.h"

namespace brellix::links::relayed::testing {
namespace {

using Kind = LinkOriginKind;
using Out = LinkHandlerOutcome;

class RelayedChannelsTest : public RelayedHandlerTest {
 protected:
  void SetUp() override {
    RelayedHandlerTest::SetUp();
    install("#Chat", channels::kModeRegistered);
    remote("far_user", 1, {"#Chat"});
    remote("far_mod", 2, {"#Chat"});
    remote("far_admin", 3);
  }
  void install(std::string name, std::uint64_t modes) {
    channels::LinkedChannelDefinition definition{1, std::move(name), "t", std::nullopt, modes, 50, false};
    ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, definition));
  }
  std::optional<channels::ChannelSnapshot> snapshot(std::string_view name) {
    auto found = channels::find_channel_snapshot(lists_.channel, name);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  static bool holds(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

TEST_F(RelayedChannelsTest, SettingsApplyWithTheirThresholds) {
  struct Case {
    std::uint16_t type;
    std::string_view payload;
    Out expected;
  };
  const Case cases[] = {
      {823, "far_user #Chat 2", Out::Handled},   // below Moderator: nothing
      {823, "far_mod #Chat 7", Out::Handled},    // not a level
      {826, "far_mod #Chat 1", Out::Handled},    // below 2
      {826, "far_mod #Chat +30", Out::Handled},  // not digits only
      {826, "far_mod #Chat 65536", Out::Handled},
      {8114, "far_user #new", Out::Refused},  // below Moderator: refused
      {8114, "far_mod ", Out::Refused},
      {410, "far_user #Chat", Out::Handled},  // a topic query
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle(Kind::Wrapped, c.type, c.payload), c.expected) << c.type << " " << c.payload;
  }
  auto chat = snapshot("#Chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->min_level, 1u);
  EXPECT_EQ(chat->member_limit, 50u);
  EXPECT_EQ(chat->topic, "t");

  EXPECT_EQ(handle(Kind::Wrapped, 823, "far_mod #Chat MODERATOR"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 826, "far_mod #Chat 30"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 10209, "far_mod #Chat +m +moderated +bogus"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 8114, "far_mod #Fresh"), Out::Handled);
  chat = snapshot("#Chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->min_level, 2u);
  EXPECT_EQ(chat->member_limit, 30u);
  EXPECT_EQ(chat->modes, channels::kModeRegistered | channels::kModeModerated);
  EXPECT_TRUE(snapshot("#Fresh"));
  // Plain frames carry none of these.
  EXPECT_EQ(handle(Kind::Direct, 826, "far_mod #Chat 20"), Out::Refused);
  EXPECT_EQ(snapshot("#Chat")->member_limit, 30u);
}

TEST_F(RelayedChannelsTest, KickDropAndOperatorsFollowTheActorsRank) {
  auto victim = member("victim", 1);
  auto staff = member("staff", 3);
  enter(victim, "#Chat");
  enter(staff, "#Chat");

  EXPECT_EQ(handle(Kind::Wrapped, 829, "far_mod #Chat staff out"), Out::Handled);  // a higher level stays
  EXPECT_TRUE(in_channel(staff, "#Chat"));
  EXPECT_EQ(handle(Kind::Wrapped, 829, "far_mod #Chat victim \"be nice\""), Out::Handled);
  EXPECT_FALSE(in_channel(victim, "#Chat"));
  EXPECT_FALSE(frames_with(staff, "kicked victim").empty());

  EXPECT_EQ(handle(Kind::Wrapped, 10204, "far_user #Chat staff"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 10204, "far_mod #Chat staff"), Out::Handled);
  EXPECT_TRUE(holds(snapshot("#Chat")->operators, "staff"));
  EXPECT_EQ(handle(Kind::Wrapped, 10205, "far_mod #Chat staff"), Out::Handled);

  EXPECT_EQ(handle(Kind::Wrapped, 10207, "far_user #Chat bye"), Out::Refused);
  EXPECT_TRUE(snapshot("#Chat"));
  EXPECT_EQ(handle(Kind::Wrapped, 10207, "far_mod #Chat closing time"), Out::Handled);
  EXPECT_FALSE(snapshot("#Chat"));
  EXPECT_FALSE(in_channel(staff, "#Chat"));
}

TEST_F(RelayedChannelsTest, BanListsVoicesAndInvitations) {
  EXPECT_EQ(handle(Kind::Wrapped, 422, "far_user #Chat Baddie"), Out::Handled);  // no level rule
  EXPECT_TRUE(holds(snapshot("#Chat")->bans, "baddie!*"));
  EXPECT_EQ(handle(Kind::Wrapped, 423, "far_user #Chat baddie!*"), Out::Handled);
  EXPECT_FALSE(holds(snapshot("#Chat")->bans, "baddie!*"));
  EXPECT_EQ(handle(Kind::Wrapped, 422, "far_user"), Out::Refused);

  install("#Quiet", channels::kModeRegistered | channels::kModeModerated);
  auto speaker = member("speaker", 1);
  enter(speaker, "#Quiet");
  drain_database(speaker);
  EXPECT_EQ(handle(Kind::Wrapped, 10212, "far_user #Quiet speaker"), Out::Handled);  // a User may not revoke
  EXPECT_EQ(handle(Kind::Wrapped, 10211, "far_mod #Quiet speaker"), Out::Handled);
  EXPECT_TRUE(holds(snapshot("#Quiet")->voices, "speaker"));

  auto guest = log_in("guest", 1);
  EXPECT_EQ(handle(Kind::Direct, 430, "far_user guest #Chat"), Out::NotPassedOn);
  auto frames = drain_database(guest);
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const DatabaseFrame& f) { return f.type == 430; }));
  EXPECT_EQ(handle(Kind::Routed, 10210, "far_user #Chat guest"), Out::NotPassedOn);
  EXPECT_FALSE(drain_database(guest).empty());
}

TEST_F(RelayedChannelsTest, AnAddressBanNamesAUserOfAnyServerByTheAddressItsServerAnnounced) {
  registry::RemoteUserRecord far;
  far.nick = "Far_Host";
  far.route_id = static_cast<std::uint32_t>(kRoute);
  far.link_generation = kGeneration;
  far.login_value = 192u | 0u << 8 | 2u << 16 | 7u << 24;  // 192.0.2.7
  ASSERT_TRUE(remote_users_->register_remote_user(far));
  EXPECT_EQ(handle(Kind::Wrapped, 8111, "far_user #Chat far_host!ignored"), Out::Handled);
  EXPECT_EQ(snapshot("#Chat")->bans, std::vector<std::string>{"far_host!192.0.2.7"});
  // A name online nowhere changes nothing.
  EXPECT_EQ(handle(Kind::Wrapped, 8111, "far_user #Chat nobody"), Out::Handled);
  EXPECT_EQ(snapshot("#Chat")->bans.size(), 1u);
}

TEST_F(RelayedChannelsTest, RemoteUsersOwnAttributes) {
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user  7 "), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->link_speed, 7);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user 11"), Out::Handled);
  EXPECT_EQ(handle(Kind::Wrapped, 700, "far_user -1"), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->link_speed, 7);

  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 1 2 3"), Out::Handled);
  EXPECT_EQ((*remote_users_->lookup_remote_user("far_user"))->reported_value_a, -1);
  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 5 x 7 +8 9"), Out::Handled);
  auto record = **remote_users_->lookup_remote_user("far_user");
  EXPECT_EQ(record.downloads, 5);
  EXPECT_EQ(record.uploads, 0);
  EXPECT_EQ(record.reported_value_a, 7);
  EXPECT_EQ(record.reported_value_b, 8);
  EXPECT_EQ(handle(Kind::Wrapped, 8112, "far_user 1 1 123456789012345678901 1"), Out::Handled);
  EXPECT_EQ((**remote_users_->lookup_remote_user("far_user")).reported_value_a, -1);
}

TEST_F(RelayedChannelsTest, VoiceStatementsAddButNeverTakeAwayAndAnswerTheirLink) {
  install("#Quiet", channels::kModeRegistered | channels::kModeModerated);
  auto speaker = member("speaker", 1);
  enter(speaker, "#Quiet");
  drain_database(speaker);
  // The delivering link session, synchronised, with a queue to read.
  std::optional<LinkOutboundReceiver> queue;
  {
    auto table = links_->table->blocking_lock();
    table->sessions.erase("peer");
    queue = register_link_session(*table, "peer", kGeneration);
    ASSERT_TRUE(queue);
    table->find("peer")->set_state(LinkSessionState::Synchronized, false);
  }

  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 7 1"), Out::Refused);  // four fields
  EXPECT_EQ(handle(Kind::Direct, 8009, "#Chat speaker 7 1 0"), Out::Refused);  // not moderated
  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 7 1 0"), Out::Handled);
  EXPECT_TRUE(holds(snapshot("#Quiet")->voices, "speaker"));
  EXPECT_FALSE(frames_with(speaker, "permission to speak on channel #Quiet").empty());
  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 7 1 0"), Out::Handled);  // unchanged
  EXPECT_TRUE(frames_with(speaker, "permission to speak").empty());

  // A denial keeps the voice; asked for it, this server states its own.
  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 7 0 0"), Out::Handled);
  EXPECT_FALSE(queue->try_receive());
  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 7 0 1"), Out::Handled);
  EXPECT_TRUE(holds(snapshot("#Quiet")->voices, "speaker"));
  auto answer = queue->try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message_type, 8003);
  EXPECT_NE(answer->frame.view().find("#Quiet speaker 1 1 1"), std::string::npos);
}

// What reaches users of other linked servers through their links.
struct RecordingRemoteDelivery final : features::RemoteUserDelivery {
  std::mutex mutex;
  std::vector<std::string> delivered;  // "<user> <type> <payload>"
  runtime::Awaitable<bool> deliver_to_remote_user(std::string name, std::uint16_t type, std::string payload) override {
    std::lock_guard lock(mutex);
    delivered.push_back(name + " " + std::to_string(type) + " " + payload);
    co_return true;
  }
};

// A voice a linked server gave: the channel's members here and its operators
// on other linked servers read the server's name, the target its alias.
TEST_F(RelayedChannelsTest, AVoiceFromALinkIsToldToTheChannelsOperatorsOnOtherLinks) {
  install("#Quiet", channels::kModeRegistered | channels::kModeModerated);
  auto speaker = member("speaker", 1);
  auto watcher = member("watcher", registry::kLevelModerator);
  enter(speaker, "#Quiet");
  enter(watcher, "#Quiet");
  drain_database(speaker);
  drain_database(watcher);
  auto remote_delivery = std::make_shared<RecordingRemoteDelivery>();
  auto ctx = context();
  ctx.remote_delivery = remote_delivery;
  handler_ = make_link_message_handler(std::move(ctx));
  registry::LinkOwner east;
  east.server_name = "east.example";
  east.alias = "East Hub";
  east.link_generation = kGeneration;
  ASSERT_TRUE(remote_users_->set_link_owner(9, east));
  auto other = synchronized_link("other", 12, 13);
  remote("farop", registry::kLevelModerator, {"#Quiet"}, 12, 13);
  remote("faruser", registry::kLevelUser, {"#Quiet"}, 12, 13);

  EXPECT_EQ(handle(Kind::Direct, 8009, "#Quiet speaker 9 1 0"), Out::Handled);
  std::lock_guard lock(remote_delivery->mutex);
  EXPECT_EQ(remote_delivery->delivered,
            std::vector<std::string>{
                "farop 403 #Quiet Server Server east.example gave speaker permission to speak on this channel."});
  EXPECT_FALSE(frames_with(watcher, "east.example").empty());
  EXPECT_TRUE(frames_with(watcher, "East Hub").empty());
  EXPECT_FALSE(frames_with(speaker, "East Hub").empty());
  (void)other;
}

}  // namespace
}  // namespace brellix::links::relayed::testing

// The channel commands of users of linked servers over the live channels of
// a migrated database: settings, kicks, drops, operators, voices, ban lists,
// invitations, channel text and the routine's own refusals, channel notices,
// and server bans with the default duration of the delivering link's
// dialect.
#include "features/channels/linked_channel_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "channels/channel_attributes.h"
#include "channels/channel_registry.h"
#include "persistence/accounts/ban_store.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedChannelCommandsTest : public LinkedRulesTest {
 protected:
  void SetUp() override {
    LinkedRulesTest::SetUp();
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
  Out handle(Kind kind, std::uint16_t type, std::string_view payload, std::int32_t route = kRoute,
             std::uint64_t generation = kGeneration) {
    return apply(run_relayed_channel_and_ban_command, kind, type, payload, route, generation);
  }
};

TEST_F(LinkedChannelCommandsTest, SettingsApplyWithTheirThresholds) {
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
  EXPECT_TRUE(links_->take_sent().empty());
}

TEST_F(LinkedChannelCommandsTest, KickDropAndOperatorsFollowTheActorsRank) {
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

TEST_F(LinkedChannelCommandsTest, BanListsVoicesAndInvitations) {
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

TEST_F(LinkedChannelCommandsTest, AnAddressBanNamesAUserOfAnyServerByTheAddressItsServerAnnounced) {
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

TEST_F(LinkedChannelCommandsTest, ChannelTextReachesMembersOnlyInChannelsTheActorIsIn) {
  auto local = member("local", 1);
  enter(local, "#Chat");
  drain_database(local);
  remote("far_text", 1, {"#chat"});
  remote("outsider", 1, {"#other"});
  remote("other_link", 1, {"#Chat"}, 8);

  // The actor record lists the channel in another letter case: delivered.
  EXPECT_EQ(handle(Kind::Direct, 402, "far_text #Chat hello all"), Out::Handled);
  EXPECT_EQ(frames_with(local, "hello all").size(), 1u);
  EXPECT_EQ(handle(Kind::Routed, 824, "far_text #Chat \"waves\""), Out::Handled);
  EXPECT_EQ(frames_with(local, "waves").size(), 1u);

  // The routine's own checks: silent refusals.
  struct Case {
    Kind kind;
    std::uint16_t type;
    std::string payload;
  };
  const Case refused[] = {
      {Kind::Direct, 402, "outsider #Chat sneaky"},
      {Kind::Direct, 402, "far_text " + std::string(33, 'c') + " sneaky"},
      {Kind::Direct, 824, "far_text "},  // an empty channel name
      {Kind::Direct, 402, "far_text"},
      {Kind::Direct, 402, " far_text #Chat sneaky"},
      {Kind::Direct, 402, "FAR_TEXT #Chat sneaky"},
      {Kind::Direct, 402, "other_link #Chat sneaky"},
      {Kind::Direct, 402, "far_text #nowhere sneaky"},
      // Only text, emotes and invitations travel outside an envelope.
      {Kind::Direct, 612, "far_mod someone"},
      {Kind::Routed, 10207, "far_mod #Chat"},
  };
  for (const auto& c : refused) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(c.kind, c.type, c.payload), Out::Refused) << c.type << " \"" << c.payload << "\"";
    const auto lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("BRELLIX_LINK_"), std::string::npos) << c.type << ": " << lines;
  }
  EXPECT_TRUE(frames_with(local, "sneaky").empty());
  EXPECT_TRUE(snapshot("#Chat"));
}

TEST_F(LinkedChannelCommandsTest, ChannelNoticeReachesLocalMembers) {
  channels::LinkedChannelDefinition chat{1, "#c", "t", std::nullopt, channels::kModeRegistered, 50, false};
  ASSERT_TRUE(channels::install_registered_channel(lists_.channel, 1, chat));
  auto bob = member("bob", 1);
  enter(bob, "#c");
  drain_database(bob);
  EXPECT_EQ(apply(relay_channel_notice, Kind::Wrapped, 8028, "#c \"hello all\""), Out::NotPassedOn);
  auto frames = drain_database(bob);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, 403);
  EXPECT_EQ(frames[0].payload, "#c Server hello all");
  EXPECT_EQ(apply(relay_channel_notice, Kind::Wrapped, 8028, "#nowhere hi"), Out::NotPassedOn);
  EXPECT_EQ(apply(relay_channel_notice, Kind::Wrapped, 8028, std::string(33, 'c') + " hi"), Out::Refused);
  EXPECT_EQ(apply(relay_channel_notice, Kind::Wrapped, 8028, ""), Out::Refused);
}

class LinkedServerBansTest : public LinkedChannelCommandsTest {
 protected:
  std::optional<persistence::BanEntry> ban_of(std::string_view mask) {
    auto found = persistence::find_ban_by_mask(*database_, mask);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
};

TEST_F(LinkedServerBansTest, BansTakeTheLinkDialectsDefaultAndNeedAModerator) {
  links_->set_dialect(12, 3);  // Tolvane
  remote("old_mod", 2, {}, 9, 12);

  EXPECT_EQ(handle(Kind::Wrapped, 612, "far_mod BadUser"), Out::Handled);
  auto ban = ban_of("baduser!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at - ban->banned_at, 2'678'400);
  EXPECT_EQ(ban->reason, "n/a");
  EXPECT_EQ(ban->admin, "far_mod");

  EXPECT_EQ(handle(Kind::Wrapped, 612, "old_mod weekly", 9, 12), Out::Handled);
  ban = ban_of("weekly!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at - ban->banned_at, 604'800);

  EXPECT_EQ(handle(Kind::Wrapped, 8116, "far_mod forever 0 \"for good\""), Out::Handled);
  ban = ban_of("forever!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at, 0);
  EXPECT_EQ(ban->reason, "for good");

  // A User's ban, a plain frame and a too short duration store nothing.
  EXPECT_EQ(handle(Kind::Wrapped, 612, "far_user victim"), Out::Handled);
  EXPECT_EQ(handle(Kind::Direct, 612, "far_mod victim"), Out::Refused);
  EXPECT_EQ(handle(Kind::Wrapped, 8116, "far_mod victim 30"), Out::Handled);
  EXPECT_FALSE(ban_of("victim!*"));

  EXPECT_EQ(handle(Kind::Wrapped, 614, "far_mod baduser sorry"), Out::Handled);
  EXPECT_FALSE(ban_of("baduser!*"));
  EXPECT_EQ(handle(Kind::Wrapped, 8117, "far_mod weekly 0 relented"), Out::Handled);
  ban = ban_of("weekly!*");
  ASSERT_TRUE(ban);
  EXPECT_EQ(ban->expires_at, 0);
  EXPECT_EQ(ban->reason, "relented");
}

}  // namespace
}  // namespace brellix::features::testing

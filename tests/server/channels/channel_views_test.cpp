#include "channels/channel_views.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_attributes.h"
#include "channels/channel_join.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class ViewsTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto outcome = join_channel(context_, snapshot_, policy_, JoinRequest{channel, &m.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
  }
  template <typename Change>
  void edit(std::string_view key, Change change) {
    auto state = context_.registry->lock();
    change((*state)->channels.at(std::string(key)));
  }
  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot_;
  ChannelRuntimePolicy policy_{1, true, 15, 100, 8192, true, 1000};
};

TEST_F(ViewsTest, ActingUserChecks) {
  TestMember a(1, "a", 2);
  join(a, "#Room");
  edit("#room", [](ChannelEntry& e) {
    e.operators = {"Listed"};
    e.min_level = 4;
    e.bans = {"x"};
  });
  EXPECT_EQ((*authorize_channel_operator(context_, "listed", 1, "#room"))->bans, std::vector<std::string>{"x"});
  EXPECT_EQ(authorize_channel_operator(context_, "other", 1, "#room").error(), ChannelMembershipError::PermissionDenied);
  EXPECT_TRUE(*authorize_channel_operator(context_, "mod", 2, "#room"));
  EXPECT_FALSE(*authorize_channel_operator(context_, "mod", 2, "#none"));

  edit("#room", [](ChannelEntry& e) { e.min_level = 3; });
  EXPECT_FALSE((*inspect_channel_for_actor(context_, "mod", 2, "#room"))->actor_is_operator);
  EXPECT_TRUE((*inspect_channel_for_actor(context_, "admin", 3, "#room"))->actor_is_operator);

  auto visible = visible_channel_name(context_, "#ROOM");
  EXPECT_EQ((*visible)->key, "#room");
  EXPECT_EQ((*visible)->channel_name, "#Room");
  EXPECT_FALSE(*visible_channel_name(context_, std::string(33, 'x')));
  edit("#room", [](ChannelEntry& e) { e.is_private = true; });
  EXPECT_FALSE(*visible_channel_name(context_, "#room"));

  EXPECT_EQ(authorize_channel_operator(context_, "a", 2, std::string(33, 'x')).error(),
            ChannelMembershipError::InvalidChannel);
}

TEST_F(ViewsTest, NamesInAnonymousChannels) {
  TestMember a(1, "a", 1);
  join(a, "#anon");
  edit("#anon", [](ChannelEntry& e) {
    e.anonymous = true;
    e.anonymous_label = "Guests";
  });
  EXPECT_EQ(*channel_display_name_for(context_, "#anon", "nobody"), "Guests");
  EXPECT_EQ(*channel_sender_name_for(context_, "#anon", "nobody"), "Operator");
  EXPECT_EQ(*channel_display_name_for(context_, "#none", "Nobody"), "Nobody");
}

TEST_F(ViewsTest, IdleChannelRemoval) {
  TestMember a(1, "a", 1);
  join(a, "#busy");
  EXPECT_EQ(remove_idle_channel(context_, "#busy").error(), ChannelMembershipError::InvalidChannel);
  edit("#busy", [](ChannelEntry& e) { e.members.clear(); });
  const auto before = *registry_generation(context_);
  ASSERT_TRUE(remove_idle_channel(context_, "#busy"));
  EXPECT_EQ(*registry_generation(context_), before + 1);
  EXPECT_EQ(remove_idle_channel(context_, "#busy").error(), ChannelMembershipError::InvalidChannel);
}

TEST_F(ViewsTest, ListsOrderAndCount) {
  TestMember a(1, "a", 1), a2(2, "A", 1), b(3, "b", 2);
  join(a, "#zeta");
  join(a, "#alpha");
  join(a2, "#zeta");
  join(b, "#zeta");
  edit("#zeta", [](ChannelEntry& e) {
    e.remote_member_counts = {{1, 2}, {2, 3}};
    e.modes = kModeModerated;
    e.voices = {"A"};
  });
  auto list = collect_channel_list(context_);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "#zeta");  // created first
  EXPECT_EQ((*list)[0].member_count, 7u);
  ASSERT_EQ((*list)[0].members.size(), 2u);
  EXPECT_TRUE((*list)[0].members[0].voice);
  EXPECT_FALSE((*list)[0].members[1].voice);  // level 2 is never reported as voice

  EXPECT_EQ(*list_session_channels_ordered(context_, a.member.session_key),
            (std::vector<std::string>{"#zeta", "#alpha"}));
  EXPECT_EQ(list_session_channel_names(context_, a.member.session_key),
            (std::vector<std::string>{"#alpha", "#zeta"}));
  EXPECT_EQ(list_session_channels_ordered(context_, testing::session_key(99)).error(),
            ChannelMembershipError::StaleSession);
  EXPECT_EQ(*order_existing_channel_names(context_, {"#ALPHA", std::string(33, 'x'), "#zeta", "#none"}),
            (std::vector<std::string>{"#zeta", "#alpha"}));
}

TEST_F(ViewsTest, PagedListByKey) {
  TestMember a(1, "a", 1);
  for (const char* name : {"#E", "#d", "#C", "#b", "#A"}) join(a, name);
  auto first = list_channel_page(context_, std::nullopt, 2);
  ASSERT_EQ(first->entries.size(), 2u);
  EXPECT_EQ(first->entries[0].name, "#A");
  EXPECT_EQ(*first->next_cursor, "#b");
  auto second = list_channel_page(context_, std::string_view("#B"), 2);
  EXPECT_EQ(second->entries[0].name, "#C");
  auto last = list_channel_page(context_, std::string_view("#d"), 2);
  EXPECT_EQ(last->entries.size(), 1u);
  EXPECT_FALSE(last->next_cursor);
  EXPECT_EQ(last->channel_count, 5u);
  EXPECT_EQ(list_channel_page(context_, std::string_view("a\nb"), 2).error(), ChannelMembershipError::InvalidChannel);
}

TEST_F(ViewsTest, MemberQueriesAndShareCounts) {
  TestMember member(1, "member", 1), outsider(2, "out", 1), moderator(3, "mod", 2);
  join(member, "#r");
  ASSERT_TRUE(register_channel_session(context_, outsider.member.session_key));
  EXPECT_TRUE(std::holds_alternative<ChannelMembers>(*query_channel_members(context_, member.member.session_key, 1, "#r", protocol::Encoding::Cp932)));
  EXPECT_TRUE(std::holds_alternative<MembersRefused>(*query_channel_members(context_, outsider.member.session_key, 1, "#r", protocol::Encoding::Cp932)));
  edit("#r", [](ChannelEntry& e) { e.min_level = 3; });
  EXPECT_TRUE(std::holds_alternative<MembersRefused>(*query_channel_members(context_, moderator.member.session_key, 2, "#r", protocol::Encoding::Cp932)));
  EXPECT_TRUE(std::holds_alternative<NoSuchChannel>(*query_channel_members(context_, member.member.session_key, 1, "#x", protocol::Encoding::Cp932)));

  ASSERT_TRUE(set_member_share_count(context_, member.member.session_key, 99));
  EXPECT_EQ((*list_channel_members_for_viewer(context_, "#r", 5))[0].share_count, 99u);
}

TEST_F(ViewsTest, AttributeSettersAndOperatorLists) {
  TestMember a(1, "a", 1);
  join(a, "#r");
  auto result = update_channel_operator_list(context_, 2, "#r", {{"Bob"}, {"BOB"}, {"bob", false, false}}, false, false, false);
  EXPECT_EQ(result->statuses, (std::vector<std::uint8_t>{0, 3, 3}));
  const auto generation = *registry_generation(context_);
  auto same = update_channel_operator_list(context_, 2, "#r", {{"carol"}, {"CAROL"}}, false, false, false);
  EXPECT_EQ(same->statuses, (std::vector<std::uint8_t>{0, 3}));
  auto undone = update_channel_operator_list(context_, 2, "#r", {{"carol"}}, true, false, false);
  EXPECT_EQ(undone->statuses, std::vector<std::uint8_t>{0});
  EXPECT_EQ(undone->operators, std::vector<std::string>{"Bob"});
  EXPECT_GE(*registry_generation(context_), generation);
  EXPECT_EQ(update_channel_operator_list(context_, 1, "#r", {{"x"}}, false, false, false)->statuses,
            std::vector<std::uint8_t>{2});
  EXPECT_EQ(update_channel_operator_list(context_, 2, "#none", {{"x"}}, false, false, false)->statuses,
            std::vector<std::uint8_t>{1});
  EXPECT_EQ(update_channel_operator_list(context_, 2, "#r", {{"bad name"}, {"ok", false, true}}, false, false, false)
                ->statuses,
            (std::vector<std::uint8_t>{6, 6}));
  // A removal on a channel of level 2 or more empties a dynamic channel's list.
  ASSERT_TRUE(set_channel_min_level(context_, "#r", 2));
  auto cleared = update_channel_operator_list(context_, 3, "#r", {{"Bob"}}, true, false, false);
  EXPECT_EQ(cleared->statuses, std::vector<std::uint8_t>{7});
  EXPECT_TRUE((*find_channel_snapshot(context_, "#r"))->operators.empty());

  EXPECT_EQ(grant_channel_operator(context_, "#r", "x", false, false)->statuses, std::vector<std::uint8_t>{7});
  ASSERT_TRUE(set_channel_modes(context_, "#r", kModeModerated | kModePrivate | 0x30, false));
  EXPECT_EQ((*find_channel_snapshot(context_, "#r"))->modes, kModeModerated | kModePrivate);

  ChannelBanMap bans{{"#r", {"x"}}};
  EXPECT_EQ(install_channel_ban_lists(context_, bans), kMembershipDone);
  EXPECT_TRUE((*find_channel_snapshot(context_, "#r"))->bans.empty());  // dynamic channels keep their own

  // Topics: RTF and unchanged topics are refused; CP932 members who cannot read it are skipped.
  TestMember utf8(2, "utf8", 2, protocol::Encoding::Utf8);
  join(utf8, "#r");
  EXPECT_FALSE(*set_channel_topic(context_, "#r", "{\\rtf1 x}", false));
  EXPECT_TRUE(*set_channel_topic(context_, "#r", "{\\rtf1 x}", true));
  EXPECT_FALSE(*set_channel_topic(context_, "#r", "{\\rtf1 x}", true));
  auto topic = set_channel_topic(context_, "#r", "smile \xF0\x9F\x98\x80", false);
  ASSERT_TRUE(topic && *topic);
  EXPECT_EQ((*topic)->deliveries.size(), 1u);
}

TEST_F(ViewsTest, LinkedDefinitions) {
  LinkedChannelDefinition definition{2, "#Linked", "topic", std::optional<std::optional<std::string>>(std::string("Anon")),
                                     kModeRegistered, std::nullopt, false};
  EXPECT_TRUE(*install_registered_channel(context_, 7, definition));
  {
    auto state = context_.registry->lock();
    const auto& entry = (*state)->channels.at("#linked");
    EXPECT_EQ(*entry.owner_link, 7u);
    EXPECT_EQ(entry.member_limit, 100);
    EXPECT_TRUE(entry.anonymous && entry.registered);
  }
  definition.topic = "changed";
  definition.update_existing = true;
  definition.member_limit = 20;
  EXPECT_FALSE(*install_registered_channel(context_, 8, definition));
  EXPECT_EQ((*find_channel_snapshot(context_, "#linked"))->topic, "changed");
  definition.name = "a\nb";
  EXPECT_EQ(install_registered_channel(context_, 7, definition).error(), ChannelMembershipError::InvalidChannel);
}

}  // namespace
}  // namespace brellix::channels

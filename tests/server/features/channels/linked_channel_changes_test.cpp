// Channel changes from linked servers with their refusals, and the clear:
// its projection, its refusal at equal level, the removal of unregistered
// channels and the link broadcast awaited outside the channel write lock.
#include "features/channels/linked_channel_changes.h"

#include <gtest/gtest.h>

#include <future>

#include "features/channels/channel_modes.h"
#include "channels/channel_attributes.h"
#include "features/channels/force_enter.h"
#include "features/command/category_notices.h"
#include "features/command/runtime_steps.h"
#include "channel_fixture.h"
#include "testkit/guild_fixture.h"

namespace brellix::features {
namespace {

using namespace std::chrono_literals;
using testing::drain_runtime;
using testing::ReceivedFrame;

class LinkedChannelTest : public testing::EffectsTest {
 protected:
  LinkedChannelTest() {
    linked_.channels = channels::new_channel_context(2048, settings::ProtocolLocale::En);
    linked_.remote_users = remote_users_;
  }
  void install(std::string name, std::uint8_t min_level, std::uint64_t modes) {
    channels::LinkedChannelDefinition definition{min_level, std::move(name), "t", std::nullopt, modes, 50, false};
    ASSERT_TRUE(channels::install_registered_channel(linked_.channels, 1, definition));
  }
  std::optional<channels::ChannelSnapshot> snapshot(std::string_view name) {
    auto found = channels::find_channel_snapshot(linked_.channels, name);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  ClearBundle bundle() {
    return ClearBundle{notice_context_from_session(runtime_), settings::ProtocolLocale::En, "far_op", "spam", {}, {}};
  }

  void add_remote(std::string nick, std::vector<std::string> channels) {
    registry::RemoteUserRecord remote;
    remote.nick = nick;
    remote.link_generation = 5;
    remote.route_id = 1;
    ASSERT_TRUE(remote_users_->register_remote_user(remote));
    ASSERT_TRUE(remote_users_->set_remote_user_channels(nick, std::move(channels)));
  }
  // The member texts (404 or 403 lines) that carry `needle`.
  std::vector<std::string> member_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& frame : joiner_.member_frames()) {
      if (frame.payload.find(needle) != std::string::npos) out.push_back(frame.payload);
    }
    return out;
  }

  CommandRuntime runtime_ = delivered(builder());
  LinkedChannels linked_;
  testing::ChannelJoiner joiner_;
};

TEST_F(LinkedChannelTest, ModeChangesAndTheirRefusals) {
  auto op = log_in("op", 2);
  install("Admins", 3, channels::kModeRegistered);
  install("Chat", 1, channels::kModeRegistered | kChannelModePrivate);

  auto refused = apply_linked_channel_mode(runtime_, linked_, "mod", "Admins", {"+m"}, 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<ModeChange>(*refused).after, std::get<ModeChange>(*refused).before);
  auto same = apply_linked_channel_mode(runtime_, linked_, "mod", "Chat", {"+p"}, 2);
  ASSERT_TRUE(same);
  EXPECT_TRUE(drain_runtime(op).empty());

  auto changed = apply_linked_channel_mode(runtime_, linked_, "mod", "chat", {"-p", "+m"}, 2);
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<ModeChange>(*changed).after, channels::kModeRegistered | kChannelModeModerated);
  EXPECT_EQ(snapshot("chat")->modes, channels::kModeRegistered | kChannelModeModerated);
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "mod changed mode on channel Chat: -PRIVATE +MODERATED"}}));

  auto missing = apply_linked_channel_mode(runtime_, linked_, "mod", "nowhere", {"+m"}, 2);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<ChannelNotFound>(*missing));
}

TEST_F(LinkedChannelTest, LevelAndLimitChanges) {
  install("Chat", 1, channels::kModeRegistered);
  auto above = apply_linked_channel_level(runtime_, linked_, "mod", 2, false, "Chat", 3);
  ASSERT_TRUE(above);
  EXPECT_EQ(above->result, SettingResult::Denied);
  EXPECT_EQ(apply_linked_channel_level(runtime_, linked_, "mod", 2, false, "Chat", 1)->result,
            SettingResult::Unchanged);
  auto changed = apply_linked_channel_level(runtime_, linked_, "mod", 2, false, "Chat", 2);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->result, SettingResult::Changed);
  EXPECT_EQ(changed->before, 1u);
  EXPECT_EQ(snapshot("Chat")->min_level, 2u);
  EXPECT_EQ(apply_linked_channel_level(runtime_, linked_, "mod", 2, false, "nowhere", 1)->result,
            SettingResult::NotFound);

  auto user_limit = apply_linked_channel_limit(runtime_, linked_, "user", 1, false, "Chat", 10);
  ASSERT_TRUE(user_limit);
  EXPECT_EQ(user_limit->result, SettingResult::Denied);
  EXPECT_EQ(user_limit->before, user_limit->after);
  EXPECT_EQ(apply_linked_channel_limit(runtime_, linked_, "mod", 2, false, "Chat", 50)->result,
            SettingResult::Unchanged);
  EXPECT_EQ(apply_linked_channel_limit(runtime_, linked_, "mod", 2, false, "Chat", 10)->result,
            SettingResult::Changed);
  EXPECT_EQ(snapshot("Chat")->member_limit, 10u);
}

TEST_F(LinkedChannelTest, TopicChangesByMembershipAndLevel) {
  auto op = log_in("op", 2);
  auto member = log_in("local", 1);
  install("Chat", 1, channels::kModeRegistered);
  joiner_.join(linked_.channels, member, "local", "Chat");
  joiner_.member_frames();
  add_remote("ru", {"chat"});
  add_remote("ra", {});

  // A member without operator rights and without the TOPIC bit: refused.
  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ru", 1, "Chat", "mine"), 255);
  EXPECT_EQ(snapshot("Chat")->topic, "t");
  EXPECT_TRUE(drain_runtime(op).empty());

  // A staff user outside the channel changes it silently.
  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ra", 3, "chat", "quiet"), 255);
  EXPECT_EQ(snapshot("Chat")->topic, "quiet");
  EXPECT_TRUE(drain_runtime(op).empty());
  EXPECT_TRUE(member_lines_with("changed topic").empty());

  // With the TOPIC bit the member may; members and operators are told.
  ASSERT_TRUE(apply_linked_channel_mode(runtime_, linked_, "ra", "Chat", {"+topic"}, 3));
  drain_runtime(op);
  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ru", 1, "Chat", "new one"), 255);
  EXPECT_EQ(snapshot("Chat")->topic, "new one");
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "User ru changed topic in channel Chat to new one"}}));
  EXPECT_EQ(member_lines_with("changed topic").size(), 1u);

  // An empty topic keeps the old one, and the notices name it.
  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ru", 1, "Chat", ""), 255);
  EXPECT_EQ(snapshot("Chat")->topic, "new one");
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "User ru changed topic in channel Chat to new one"}}));

  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ru", 1, "nowhere", "x"), 255);
  EXPECT_EQ(apply_linked_channel_topic(runtime_, linked_, "ra", 1, "Chat", "x"), 255);  // a User outside
  EXPECT_EQ(snapshot("Chat")->topic, "new one");
}

TEST_F(LinkedChannelTest, ChannelTextGoesToMembersAndOnlyLocalTextToTheGuild) {
  auto member = log_in("local", 1);
  install("Chat", 1, channels::kModeRegistered);
  joiner_.join(linked_.channels, member, "local", "Chat");
  joiner_.member_frames();
  auto guild = std::make_shared<testing::FakeGuild>();
  guild->users.push_back(testing::guild_user("peer.example", "guilder"));
  auto runtime = with_service_group(delivered(builder()), GuildServiceGroup{guild, nullptr});

  LinkedText text{403, "ru", 1, false, "Chat", "hello there", protocol::Encoding::Cp932};
  EXPECT_TRUE(relay_linked_channel_text(runtime, linked_, text));
  EXPECT_EQ(member_lines_with("hello there").size(), 1u);
  text.message_type = 824;
  text.text = "\"waves\"";
  EXPECT_TRUE(relay_linked_channel_text(runtime, linked_, text));
  text.actor = "guilder";  // came from the guild: not sent back
  EXPECT_TRUE(relay_linked_channel_text(runtime, linked_, text));
  EXPECT_EQ(guild->channel_texts,
            (std::vector<std::string>{"text ru Chat hello there", "emote ru Chat \"waves\""}));

  text.channel = "nowhere";
  auto refused = relay_linked_channel_text(runtime, linked_, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal, 3);
  EXPECT_EQ(guild->channel_texts.size(), 2u);
}

TEST_F(LinkedChannelTest, OperatorTextChecksItsEmoteForm) {
  install("Chat", 1, channels::kModeRegistered);
  LinkedText text{10208, "far_admin", 3, false, "Chat", "123", protocol::Encoding::Cp932};
  EXPECT_TRUE(relay_linked_operator_text(linked_, text));
  auto checked = relay_linked_operator_text_checked(linked_, text);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().refusal, 4);
  text.text = "hello";
  EXPECT_TRUE(relay_linked_operator_text_checked(linked_, text));
  text.actor_level = 1;  // not a channel operator
  EXPECT_EQ(relay_linked_operator_text(linked_, text).error().refusal, 2);
}

TEST_F(LinkedChannelTest, CreationTellsOperatorsOnce) {
  auto op = log_in("op", 2);
  EXPECT_EQ(create_linked_channel(runtime_, linked_, 7, "far_user", 1, "#low"), 0);
  EXPECT_FALSE(snapshot("#low"));
  EXPECT_EQ(create_linked_channel(runtime_, linked_, 7, "far_op", 3, "#new"), 0);
  EXPECT_TRUE(snapshot("#new"));
  EXPECT_EQ(create_linked_channel(runtime_, linked_, 7, "far_op", 3, "#new"), 0);
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "Admin far_op created channel #new."}}));
  EXPECT_EQ(create_linked_channel(runtime_, linked_, 7, "far_op", 3, std::string(40, 'x')), 1);
}

TEST_F(LinkedChannelTest, ClearRefusalRemovalAndNotice) {
  auto op = log_in("op", 2);
  install("Level3", 3, channels::kModeRegistered);
  install("Dynamic", 1, 0);
  install("Kept", 1, channels::kModeRegistered);

  auto denied = clear_channel_relayed(linked_, 3, "Level3", bundle());
  ASSERT_TRUE(denied);
  EXPECT_EQ(std::get<ClearDenied>(*denied).channel, "Level3");

  std::vector<std::string> guild_channels;
  auto with_guild = bundle();
  with_guild.guild_parts = [&](std::vector<std::string>, std::string channel) { guild_channels.push_back(channel); };
  auto cleared = clear_channel_relayed(linked_, 3, "Dynamic", with_guild);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(std::holds_alternative<Cleared>(*cleared));
  EXPECT_FALSE(snapshot("Dynamic"));  // not registered: removed
  EXPECT_EQ(guild_channels, std::vector<std::string>{"Dynamic"});

  ASSERT_TRUE(clear_channel_local(linked_, 3, "Kept", bundle()));
  EXPECT_TRUE(snapshot("Kept"));  // registered: stays, empty
  EXPECT_EQ(drain_runtime(op), (std::vector<ReceivedFrame>{{404, "far_op cleared channel Dynamic: spam"},
                                                   {404, "far_op cleared channel Kept: spam"}}));
  auto missing = clear_channel_local(linked_, 3, "nowhere", bundle());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<ChannelNotFound>(*missing));
}

// While the clear waits for the link broadcast, other channel changes go on.
TEST_F(LinkedChannelTest, ClearWaitsForTheLinkBroadcastOutsideTheWriteLock) {
  install("Chat", 1, channels::kModeRegistered);
  bool other_change_done = false;
  auto slow_link = bundle();
  slow_link.link_broadcast = [&](std::vector<std::string>, std::string) {
    auto other = std::async(std::launch::async, [&] {
      return apply_linked_channel_limit(runtime_, linked_, "mod", 2, false, "Chat", 20);
    });
    ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
    other_change_done = other.get().has_value();
  };
  ASSERT_TRUE(clear_channel_relayed(linked_, 3, "Chat", slow_link));
  EXPECT_TRUE(other_change_done);
}

}  // namespace
}  // namespace brellix::features

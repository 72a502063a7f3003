#include "channels/channel_registry.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/anonymous_labels.h"
#include "channels/channel_join.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

RegisteredChannelSnapshot snapshot_of(std::int64_t revision, std::vector<RegisteredChannel> channels) {
  return RegisteredChannelSnapshot{revision, std::move(channels)};
}

class RegistryTest : public ::testing::Test {
 protected:
  void join(TestMember& m, std::string_view channel, const RegisteredChannelSnapshot& snapshot) {
    ASSERT_TRUE(register_channel_session(context_, m.member.session_key));
    auto outcome = join_channel(context_, snapshot, policy_, JoinRequest{channel, &m.member, false, "", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
  }
  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  ChannelRuntimePolicy policy_{1, true, 10, 100, 8192, true, 1000};
};

TEST_F(RegistryTest, InstallsRestoresAndRemovesRegisteredChannels) {
  auto main = *new_registered_channel("#Main", "topic", true, 2, 30);
  main.is_moderated = true;
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(3, {main})));
  auto found = find_channel_snapshot(context_, "#MAIN");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "#Main");
  EXPECT_EQ((*found)->modes, kModeRegistered | kModePrivate | kModeModerated | kModeTopic);
  EXPECT_TRUE((*found)->stored);
  EXPECT_EQ((*found)->member_limit, 30);

  // Live changes are undone by an install of the same revision.
  {
    auto state = context_.registry->lock();
    auto& entry = (*state)->channels.at("#main");
    entry.topic = "changed";
    entry.operators = {"x"};
  }
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(3, {main})));
  EXPECT_EQ((*find_channel_snapshot(context_, "#main"))->topic, "topic");
  // An older snapshot changes nothing but still counts as a change.
  const auto generation = *registry_generation(context_);
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(2, {})));
  EXPECT_TRUE(*find_channel_snapshot(context_, "#main"));
  EXPECT_EQ(*registry_generation(context_), generation + 1);

  // A definition that leaves the store stays while a member remains.
  auto open = *new_registered_channel("#open", "t", false, 0, 30);
  const auto both = snapshot_of(4, {main, open});
  TestMember member(1, "member", 1);
  join(member, "#open", both);
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(5, {})));
  EXPECT_FALSE(*find_channel_snapshot(context_, "#main"));
  EXPECT_TRUE(*find_channel_snapshot(context_, "#open"));
  // Once it has emptied, the next install forgets it.
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#open").members.clear();
  }
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(5, {})));
  EXPECT_FALSE(*find_channel_snapshot(context_, "#open"));

  RegisteredChannel broken;
  broken.name = "a\nb";
  EXPECT_EQ(apply_registered_channels(context_, snapshot_of(9, {broken})).error(), ChannelMembershipError::Encoding);
}

TEST_F(RegistryTest, AnonymousSwitchLabelsAndForgets) {
  auto definition = *new_registered_channel("#a", "t", false, 0, 30);
  TestMember one(1, "one", 1), two(2, "two", 1);
  join(one, "#a", snapshot_of(2, {definition}));
  join(two, "#a", snapshot_of(2, {definition}));
  definition.is_anonymous = true;
  definition.anonymous_label = "  ";
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(3, {definition})));
  {
    auto state = context_.registry->lock();
    const auto& entry = (*state)->channels.at("#a");
    EXPECT_EQ(entry.session_labels.size(), 2u);
    EXPECT_EQ(entry.anonymous_label, "Anonymous");
    const auto shown = session_display_name(entry, one.member.session_key, entry.members[0], true);
    EXPECT_TRUE(shown.starts_with("[") && shown.ends_with("]Anonymous")) << shown;
  }
  definition.is_anonymous = false;
  ASSERT_TRUE(apply_registered_channels(context_, snapshot_of(4, {definition})));
  auto state = context_.registry->lock();
  const auto& entry = (*state)->channels.at("#a");
  EXPECT_TRUE(entry.session_labels.empty() && entry.used_numbers.empty());
}

TEST_F(RegistryTest, OperatorRuleAndMembershipQueries) {
  ChannelEntry entry;
  entry.min_level = 2;
  entry.operators = {"Ärger"};
  struct Case {
    std::string_view nickname;
    UserLevel level;
    bool is_operator;
  };
  const Case cases[] = {{"x", 2, true}, {"x", 1, false}, {"ärger", 1, true}, {"ärger", 0, true}};
  for (const auto& c : cases) EXPECT_EQ(is_channel_operator(entry, c.nickname, c.level), c.is_operator) << c.nickname;
  entry.min_level = 3;
  EXPECT_FALSE(is_channel_operator(entry, "Ärger", 2));  // level 2 and up ignore the list

  TestMember a(1, "Alice", 1);
  join(a, "#q", {});
  EXPECT_EQ(query_channel_membership(context_, "#Q", "ALICE", 1).status, 1);
  EXPECT_EQ(query_channel_membership(context_, "#q", "bob", 3).status, 0);
  EXPECT_EQ(query_channel_membership(context_, "#q", "bob", 3).is_operator, 1);
  EXPECT_EQ(query_channel_membership(context_, "#none", "bob", 1).status, 2);
  EXPECT_EQ(query_channel_membership(context_, std::string(33, 'x'), "bob", 1).status, 255);
  EXPECT_EQ(is_session_in_channel(context_, "a\nb", a.member.session_key).error(), ChannelMembershipError::InvalidChannel);
  EXPECT_EQ(**channel_name_if_member(context_, "#Q", a.member.session_key), "#q");

  // Registering again keeps the joined channels.
  ASSERT_TRUE(register_channel_session(context_, a.member.session_key));
  auto again = join_channel(context_, {}, policy_, JoinRequest{"#q", &a.member, false, "", true, false});
  EXPECT_TRUE(std::holds_alternative<AlreadyMember>(*again));
}

TEST_F(RegistryTest, MemberCountAndRemovability) {
  ChannelEntry entry;
  EXPECT_TRUE(is_channel_removable(entry));
  entry.members.resize(3);
  entry.members[0].nickname = "a";
  entry.members[1].nickname = "A";
  entry.members[2].nickname = "b";
  entry.remote_member_counts = {{1, 2}, {2, 3}};
  EXPECT_EQ(*channel_member_count(entry), 7u);
  entry.remote_member_counts[3] = UINT64_MAX;
  EXPECT_EQ(channel_member_count(entry).error(), ChannelMembershipError::Storage);
  entry.members.clear();
  EXPECT_FALSE(is_channel_removable(entry));
  entry.remote_member_counts.clear();
  entry.registered = true;
  EXPECT_FALSE(is_channel_removable(entry));
}

TEST_F(RegistryTest, APanicUnderTheMutexPoisonsEveryLaterOperation) {
  try {
    auto state = context_.registry->lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(channel_count(context_).error(), ChannelMembershipError::LockPoisoned);
  EXPECT_EQ(query_channel_membership(context_, "#a", "x", 1).status, 255);
  EXPECT_EQ(apply_registered_channels(context_, {}).error(), ChannelMembershipError::LockPoisoned);
}

TEST(AnonymousLabelTest, NumbersAreDrawnFreedAndExhausted) {
  std::set<std::uint16_t> used;
  for (int i = 0; i < kMaxAnonymousNumber; ++i) ASSERT_TRUE(allocate_anonymous_number(used));
  EXPECT_EQ(used.size(), 9999u);
  EXPECT_EQ(*used.begin(), 1);
  EXPECT_EQ(*used.rbegin(), 9999);
  EXPECT_FALSE(allocate_anonymous_number(used));
  used.erase(4711);
  EXPECT_EQ(allocate_anonymous_number(used), 4711);

  ChannelEntry entry;
  entry.anonymous = true;
  entry.anonymous_label = "Guests";
  for (std::uint16_t n = 1; n <= kMaxAnonymousNumber; ++n) entry.used_numbers.insert(n);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(assign_anonymous_label(entry, "late", 1, true), "late");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BRELLIX_ANONYMOUS_CHANNEL_DEGRADED numbers-exhausted"),
            std::string::npos);

  entry.used_numbers.clear();
  const auto label = assign_anonymous_label(entry, "Remote", 1, true);
  EXPECT_EQ(assign_anonymous_label(entry, "REMOTE", 1, true), label);
  EXPECT_EQ(member_display_name(entry, "remote", "fallback", true), label);
  EXPECT_EQ(member_display_name(entry, "stranger", "fallback", true), "fallback");
  EXPECT_EQ(assign_anonymous_label(entry, "leech", 0, true), "leech");
  entry.anonymous = false;
  EXPECT_EQ(member_display_name(entry, "MixedCase", "fallback", true), "MixedCase");
}

}  // namespace
}  // namespace brellix::channels

#include "channels/channel_join.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/anonymous_labels.h"
#include "channels/channel_leave.h"
#include "channels/channel_views.h"
#include "observability/channel_log.h"
#include "testkit/temp_dir.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class JoinTest : public ::testing::Test {
 protected:
  JoinOutcome join(TestMember& m, std::string_view channel, bool create = true, bool announce = false,
                   bool prepend = false) {
    EXPECT_TRUE(register_channel_session(context_, m.member.session_key));
    return join_channel(context_, snapshot_, policy_,
                        JoinRequest{channel, &m.member, announce, "srv", create, prepend});
  }
  // A successful join with its notices pushed; the joiner's own frames.
  std::vector<std::string> joined(TestMember& m, std::string_view channel, bool announce = false) {
    auto outcome = join(m, channel, true, announce);
    EXPECT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome))
        << (outcome ? "already member" : std::string(describe(outcome.error())));
    if (!outcome || !std::holds_alternative<JoinedChannel>(*outcome)) return {};
    auto& result = std::get<JoinedChannel>(*outcome);
    testing::deliver(std::move(result.deliveries));
    return testing::frame_texts(result.own_frames);
  }
  ChannelMembershipError refusal(TestMember& m, std::string_view channel, bool create = true) {
    auto outcome = join(m, channel, create);
    EXPECT_FALSE(outcome);
    return outcome ? ChannelMembershipError::Storage : outcome.error();
  }
  void register_channel(RegisteredChannel definition) {
    snapshot_.channels.push_back(std::move(definition));
    ++snapshot_.revision;
  }

  ChannelContext context_ = new_channel_context(2048, ProtocolLocale::En);
  RegisteredChannelSnapshot snapshot_;
  ChannelRuntimePolicy policy_{1, true, 10, 100, 8192, true, 1000};
};

TEST_F(JoinTest, JoinerFramesComeInOrderAndMembersAreTold) {
  TestMember alice(1, "alice", 1);
  TestMember bob(2, "bob", 1);
  EXPECT_EQ(joined(alice, "#Room"),
            (std::vector<std::string>{
                "405 #Room", "408 #Room alice 11 3", "409 #Room", "410 #Room Welcome to the #Room channel.",
                "824 #Room Server \"Welcome to the #Room channel.\"",
                "824 #Room Server \"Type `>help` for list of built-in commands.\""}));
  // A second joiner sees the first in the list before itself; the first is told.
  const auto own = joined(bob, "#ROOM");
  ASSERT_GE(own.size(), 4u);
  EXPECT_EQ(own[0], "405 #Room");
  EXPECT_EQ(own[1], "408 #Room alice 11 3");
  EXPECT_EQ(own[2], "408 #Room bob 12 3");
  EXPECT_EQ(alice.received(), std::vector<std::string>{"406 #Room bob 12 3"});
  EXPECT_EQ(*registry_generation(context_), 2u);
}

TEST_F(JoinTest, RemoteEntryPositionFollowsTheLocalMembers) {
  TestMember alice(1, "alice", 1);
  TestMember bob(2, "bob", 1);
  joined(alice, "#r");
  auto outcome = join(bob, "#r");
  EXPECT_EQ(std::get<JoinedChannel>(*outcome).remote_entry_position, 2u);
}

TEST_F(JoinTest, RefusalsInRuleOrder) {
  TestMember user(1, "user", 1);
  EXPECT_EQ(refusal(user, "#"), ChannelMembershipError::InvalidChannel);
  EXPECT_EQ(refusal(user, std::string(33, 'a')), ChannelMembershipError::InvalidChannel);
  EXPECT_EQ(refusal(user, "\x81"), ChannelMembershipError::InvalidChannel);  // not CP932
  TestMember stranger(9, "stranger", 1);
  EXPECT_EQ(join_channel(context_, snapshot_, policy_, JoinRequest{"#x", &stranger.member, false, "", true, false})
                .error(),
            ChannelMembershipError::StaleSession);

  policy_.allow_dynamic_create = false;
  EXPECT_EQ(refusal(user, "#new"), ChannelMembershipError::DynamicCreateDenied);
  TestMember moderator(2, "mod", 2);
  joined(moderator, "#new");  // level 2 creates regardless
  EXPECT_EQ(refusal(user, "#other", false), ChannelMembershipError::DynamicCreateDenied);

  policy_.allow_dynamic_create = true;
  policy_.max_channels_total = 1;
  EXPECT_EQ(refusal(moderator, "#second"), ChannelMembershipError::TooManyChannels);
  policy_.max_channels_total = 100;
  policy_.max_channels_per_user = 0;
  EXPECT_EQ(refusal(user, "#new"), ChannelMembershipError::TooManyChannels);
}

TEST_F(JoinTest, MemberLimitCountsDistinctNicknamesAndRemoteMembers) {
  TestMember a(1, "a", 1), a2(2, "A", 1), b(3, "b", 1), c(4, "c", 1), op(5, "op", 1);
  joined(a, "#full");
  joined(b, "#full");
  {
    auto state = context_.registry->lock();
    auto& entry = (*state)->channels.at("#full");
    entry.member_limit = 2;
    entry.operators = {"op"};
  }
  EXPECT_EQ(refusal(c, "#full"), ChannelMembershipError::ChannelFull);
  joined(a2, "#full");  // second terminal of a nickname already inside
  joined(op, "#full");  // operator by list
  TestMember exempt(6, "exempt", 1);
  exempt.member.limit_exempt = true;
  joined(exempt, "#full");

  TestMember d(7, "d", 1), e(8, "e", 1);
  joined(d, "#linked");
  {
    auto state = context_.registry->lock();
    auto& entry = (*state)->channels.at("#linked");
    entry.member_limit = 3;
    entry.remote_member_counts[42] = 2;
  }
  EXPECT_EQ(refusal(e, "#linked"), ChannelMembershipError::ChannelFull);
}

TEST_F(JoinTest, AnonymousCapAppliesBesideTheMemberLimit) {
  auto definition = *new_registered_channel("#anon", "t", false, 0, 100);
  definition.is_anonymous = true;
  register_channel(definition);
  policy_.anonymous_user_cap = 2;
  TestMember a(1, "a", 1), b(2, "b", 1), c(3, "c", 1);
  joined(a, "#anon");
  joined(b, "#anon");
  EXPECT_EQ(refusal(c, "#anon"), ChannelMembershipError::ChannelFull);
}

TEST_F(JoinTest, BansAndMinimumLevel) {
  auto definition = *new_registered_channel("#ops", "t", false, 2, 100);
  ASSERT_TRUE(set_channel_operators(definition, {"listed"}, false));
  register_channel(definition);
  TestMember listed(1, "listed", 1);
  EXPECT_EQ(refusal(listed, "#ops"), ChannelMembershipError::PermissionDenied);

  TestMember host(2, "host", 2);
  joined(host, "#banned");
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#banned").bans = {"*!10.0.0.*"};
  }
  TestMember leech(3, "leech", 0);
  leech.member.address = (10u << 24) | 5;
  EXPECT_EQ(refusal(leech, "#banned"), ChannelMembershipError::PermissionDenied);
  TestMember moderator(4, "moderator", 2);
  moderator.member.address = leech.member.address;
  joined(moderator, "#banned");
}

TEST(ChannelBanTest, MasksMatchByNameOrAddress) {
  struct Case {
    std::vector<std::string> bans;
    std::string_view nickname;
    std::optional<std::uint32_t> address;
    bool matches;
  };
  const std::uint32_t addr = (192u << 24) | (0u << 16) | (2u << 8) | 7u;
  const Case cases[] = {
      {{"bob"}, "BoB", std::nullopt, true},
      {{"bob"}, "bobby", std::nullopt, false},
      {{"b*y"}, "bobby", std::nullopt, true},
      {{"b?b"}, "bob", std::nullopt, true},
      {{"*!192.0.2.*"}, "anyone", addr, true},
      {{"*!192.0.2.*"}, "anyone", std::nullopt, false},
      {{"bob!192.0.2.7"}, "carol", addr, true},
      {{"bob!*"}, "carol", addr, false},
      {{"x", "*a*b*"}, "xaxxb", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(channel_ban_matches(c.bans, c.nickname, c.address), c.matches) << c.nickname;
}

TEST_F(JoinTest, SecondTerminalJoinsSilentlyAndRepeatedJoinIsAlreadyMember) {
  TestMember first(1, "Same", 1), second(2, "same", 1), other(3, "other", 1);
  joined(first, "#r");
  joined(other, "#r");
  first.received();
  auto outcome = join(second, "#r");
  auto& result = std::get<JoinedChannel>(*outcome);
  EXPECT_FALSE(result.first_of_nickname);
  EXPECT_TRUE(result.deliveries.empty());
  // Its own member list leaves out the other terminal of its nickname.
  const auto own = testing::frame_texts(result.own_frames);
  EXPECT_EQ(own[1], "408 #r other 13 3");
  EXPECT_EQ(own[2], "408 #r same 12 3");
  EXPECT_TRUE(std::holds_alternative<AlreadyMember>(*join(second, "#R")));
}

TEST_F(JoinTest, CloakedMembersStayHiddenFromLevelsBelowTwo) {
  TestMember user(1, "user", 1), moderator(2, "mod", 2), cloaked(3, "ghost", 3);
  cloaked.member.cloaked = true;
  joined(user, "#r");
  joined(moderator, "#r");
  user.received();
  moderator.received();
  joined(cloaked, "#r");
  EXPECT_TRUE(user.received().empty());
  EXPECT_EQ(moderator.received(), std::vector<std::string>{"406 #r ghost 13 3"});
  TestMember late(4, "late", 1);
  const auto own = joined(late, "#r");
  EXPECT_EQ(std::count_if(own.begin(), own.end(), [](const std::string& f) { return f.find("ghost") != std::string::npos; }),
            0);
}

TEST_F(JoinTest, OperatorNotices) {
  auto definition = *new_registered_channel("#club", "t", false, 0, 100);
  ASSERT_TRUE(set_channel_operators(definition, {"listed"}, false));
  register_channel(definition);
  TestMember admin(1, "admin", 3), listed(2, "listed", 1), plain(3, "plain", 1);
  joined(admin, "#club", false);
  joined(plain, "#club");
  admin.received();
  const auto own = joined(listed, "#club");
  EXPECT_EQ(own.back(), "403 #club Server Server srv set you as operator on channel #club.");
  EXPECT_EQ(admin.received(), (std::vector<std::string>{
                                  "406 #club listed 12 3",
                                  "403 #club Server Server srv set listed as operator on channel #club."}));
  EXPECT_EQ(plain.received(), std::vector<std::string>{"406 #club listed 12 3"});
  // A level-2 joiner gets no notice while announcing is off.
  TestMember moderator(4, "moderator", 2);
  const auto quiet = joined(moderator, "#club", false);
  EXPECT_EQ(std::count_if(quiet.begin(), quiet.end(), [](const std::string& f) { return f.starts_with("403"); }), 0);
}

TEST_F(JoinTest, PrependHashCreatesAndFindsTheHashedChannel) {
  TestMember a(1, "a", 2), b(2, "b", 1);
  auto created = join(a, "music", true, false, true);
  EXPECT_EQ(std::get<JoinedChannel>(*created).channel_name, "#music");
  auto found = join(b, "#MUSIC", false);
  EXPECT_EQ(std::get<JoinedChannel>(*found).channel_name, "#music");
}

TEST_F(JoinTest, AnonymousChannelsShowLabels) {
  auto definition = *new_registered_channel("#anon", "t", false, 0, 100);
  definition.is_anonymous = true;
  definition.anonymous_label = "Guests";
  register_channel(definition);
  TestMember a(1, "alice", 1), b(2, "bob", 1), leech(3, "leech", 0), a2(4, "ALICE", 1);
  joined(a, "#anon");
  const auto own = joined(b, "#anon");
  EXPECT_TRUE(own[1].starts_with("408 #anon [")) << own[1];
  EXPECT_TRUE(own[1].ends_with("]Guests 0 3")) << own[1];
  joined(leech, "#anon");  // level 0 keeps its nickname while leech identity is on
  const auto listed = a.received();
  EXPECT_EQ(listed.back(), "406 #anon leech 0 3");
  joined(a2, "#anon");
  auto state = context_.registry->lock();
  const auto& entry = (*state)->channels.at("#anon");
  EXPECT_EQ(entry.session_labels.at(a.member.session_key), entry.session_labels.at(a2.member.session_key));
}

TEST_F(JoinTest, AMemberTheJoinerCannotReadIsSkippedNotARefusal) {
  TestMember utf8(1, "ユーザー😀", 1, protocol::Encoding::Utf8), cp932(2, "plain", 1, protocol::Encoding::Cp932);
  joined(utf8, "#mixed");
  ::testing::internal::CaptureStderr();
  const auto own = joined(cp932, "#mixed");
  const auto lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(own[1], "408 #mixed plain 12 3");
  EXPECT_NE(lines.find("BRELLIX_CHANNEL_MEMBERSHIP_ENCODING_SKIPPED recipients=1"), std::string::npos);
}

TEST_F(JoinTest, OnlyJoinsThatGoThroughAreLogged) {
  brellix::testing::TempDir logs;
  auto writer = observability::ChannelLogWriter::start(logs.path());
  ASSERT_TRUE(writer);
  context_.channel_log = *writer;
  context_.channel_log_enabled->store(true);
  TestMember host(1, "host", 2), refused(2, "refused", 1);
  joined(host, "#logged");
  {
    auto state = context_.registry->lock();
    (*state)->channels.at("#logged").min_level = 2;
  }
  EXPECT_EQ(refusal(refused, "#logged"), ChannelMembershipError::PermissionDenied);
  ASSERT_TRUE((*writer)->stop(std::chrono::seconds(5)));
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) all += brellix::testing::read_file(file.path());
  EXPECT_NE(all.find("host joined"), std::string::npos);
  EXPECT_EQ(all.find("refused"), std::string::npos);
}

// The join and part lines are the catalogue's texts in the server's protocol
// language, and an installed language pack's text replaces them.
TEST_F(JoinTest, JoinAndPartLinesSpeakTheProtocolLanguage) {
  brellix::testing::TempDir logs;
  auto writer = observability::ChannelLogWriter::start(logs.path());
  ASSERT_TRUE(writer);
  context_ = new_channel_context(2048, ProtocolLocale::JaJp);
  context_.channel_log = *writer;
  context_.channel_log_enabled->store(true);
  TestMember host(1, "host", 2), guest(2, "guest", 1);
  joined(host, "#ja");
  texts::PackEntries pack;
  pack[{"Log", "CHANNEL_LOG_JOINED"}] = "{speaker} came in";
  texts::build_override_table(pack);
  joined(guest, "#ja");
  texts::install_override_table(nullptr);
  ASSERT_TRUE(part_channel(context_, host.member.session_key, "#ja", protocol::Encoding::Cp932, true));
  ASSERT_TRUE((*writer)->stop(std::chrono::seconds(5)));
  std::string all;
  for (const auto& file : std::filesystem::directory_iterator(logs.path())) all += brellix::testing::read_file(file.path());
  EXPECT_NE(all.find("] hostが参加しました\n"), std::string::npos) << all;
  EXPECT_NE(all.find("] guest came in\n"), std::string::npos) << all;
  EXPECT_NE(all.find("] hostが退出しました\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("joined"), std::string::npos) << all;
}

TEST_F(JoinTest, RegistrationStepPreparesUnderTheHeldLock) {
  TestMember a(1, "a", 2);
  joined(a, "#live");
  TestMember quiet(2, "quiet", 1);
  ASSERT_TRUE(register_channel_session(context_, quiet.member.session_key));
  auto exists = prepare_channel_registration(context_, snapshot_, policy_, "#LIVE", false);
  ASSERT_TRUE(exists);
  EXPECT_EQ(std::get<RegistrationExists>(*exists).stored_name, "#live");

  auto prepared = prepare_channel_registration(context_, snapshot_, policy_, "fresh", true);
  ASSERT_TRUE(prepared);
  auto& step = std::get<RegistrationPrepared>(*prepared);
  EXPECT_EQ(step.name, "#fresh");
  commit_prepared_channels(std::move(step.state));
  // The working copy carried every session over with its channels, one
  // session in a channel and one in none.
  EXPECT_EQ(list_session_channels_ordered(context_, a.member.session_key).value(), std::vector<std::string>{"#live"});
  EXPECT_TRUE(list_session_channels_ordered(context_, quiet.member.session_key).value().empty());
  auto state = context_.registry->lock();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->installed_revision, 2u);
  const auto& entry = (*state)->channels.at("#fresh");
  EXPECT_TRUE(entry.registered && entry.stored);
  EXPECT_EQ(entry.modes, kModeRegistered);
}

TEST_F(JoinTest, AbandonedRegistrationLeavesTheRegistryAsItWas) {
  auto prepared = prepare_channel_registration(context_, snapshot_, policy_, "#gone", false);
  ASSERT_TRUE(prepared);
  abandon_prepared_channels(std::move(std::get<RegistrationPrepared>(*prepared).state));
  EXPECT_EQ(*channel_count(context_), 0u);
  policy_.max_channels_total = 0;
  EXPECT_EQ(prepare_channel_registration(context_, snapshot_, policy_, "#x", false).error(),
            ChannelMembershipError::TooManyChannels);
}

}  // namespace
}  // namespace brellix::channels

#include "channels/channel_operations.h"

#include <gtest/gtest.h>

#include <map>

#include "channel_db_fixture.h"
#include "channel_fixture.h"
#include "channels/channel_blocking.h"
#include "channels/channel_join.h"
#include "channels/channel_views.h"
#include "registry/remote_users.h"
#include "server/registry/registry_fixture.h"

namespace brellix::channels {
namespace {

using testing::TestMember;

class OperationsTest : public testing::ChannelDatabaseTest {
 protected:
  void SetUp() override {
    ChannelDatabaseTest::SetUp();
    context_.channel = new_channel_context(2048, ProtocolLocale::En);
    context_.store = store_;
    auto policy = load_channel_runtime_policy(database_);
    ASSERT_TRUE(policy);
    context_.policy = ChannelRuntimePolicyControl{
        database_, std::make_shared<LiveChannelPolicy>(*policy, context_.channel.anonymous_leech_identity)};
  }
  void join(TestMember& m, std::string_view channel) {
    ASSERT_TRUE(register_channel_session(context_.channel, m.member.session_key));
    auto snapshot = load_registered_channel_snapshot(store_);
    ChannelRuntimePolicy policy{1, true, 10, 100, 8192, true, 1000};
    auto outcome = join_channel(context_.channel, *snapshot, policy,
                                JoinRequest{channel, &m.member, false, "srv", true, false});
    ASSERT_TRUE(outcome && std::holds_alternative<JoinedChannel>(*outcome));
  }
  RegisteredChannelSnapshot stored() { return *load_registered_channel_snapshot(store_); }
  std::uint64_t revision() { return static_cast<std::uint64_t>(stored().revision); }
  void create(std::string name, std::string topic = "t") {
    auto created = save_channel_definition(context_, ChannelDefinitionRequest{1, std::move(name), std::move(topic), 50,
                                                                              false, false},
                                           true);
    ASSERT_TRUE(created);
  }

  // A linked server's user, in these channels.
  void add_remote(std::string nick, const std::vector<std::string>& channels, std::uint64_t level = 1) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.level = level;
    record.link_generation = 4;
    record.route_id = 2;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
    for (const auto& channel : channels) ASSERT_EQ(remote_users_->set_remote_channel_membership(4, nick, channel, true), 0);
  }
  std::vector<std::string> remote_channels(std::string_view nick) {
    auto listed = remote_users_->list_remote_user_channels(nick);
    EXPECT_TRUE(listed);
    return listed.value_or(std::vector<std::string>{});
  }

  ChannelListContext context_;
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  std::shared_ptr<registry::RemoteUserTable> remote_users_ = registry::RemoteUserTable::create(registry_->admission_lock());
  ChannelUserDirectory directory_{registry_, remote_users_, std::make_shared<OrderingLock>()};
};

TEST_F(OperationsTest, ChannelListHonoursLevelsAndEndsWithTheEndFrame) {
  auto frames = build_channel_list_frames(context_, 0, protocol::Encoding::Cp932);
  ASSERT_TRUE(frames);
  EXPECT_EQ(testing::frame_texts(*frames), std::vector<std::string>{"617 "});
  create("#public");
  ASSERT_TRUE(save_channel_definition(context_, {2, "#staff", "s", 50, false, false}, true));
  ASSERT_TRUE(save_channel_definition(context_, {0, "#secret", "x", 50, true, false}, true));
  EXPECT_EQ(testing::frame_texts(*build_channel_list_frames(context_, 1, protocol::Encoding::Cp932)),
            (std::vector<std::string>{"618 #public 0 t", "617 "}));
  EXPECT_EQ(build_channel_list_frames(context_, 2, protocol::Encoding::Cp932)->size(), 4u);
  TestMember utf8(1, "utf8", 1, protocol::Encoding::Utf8);
  join(utf8, "#emoji");
  ASSERT_TRUE(set_channel_topic(context_.channel, "#emoji", "smile \xF0\x9F\x98\x80", false));
  EXPECT_EQ(build_channel_list_frames(context_, 1, protocol::Encoding::Cp932).error(), ChannelErrorKind::InvalidStoredChannel);
  EXPECT_TRUE(build_channel_list_frames(context_, 1, protocol::Encoding::Utf8));
}

TEST_F(OperationsTest, DropRemovesStoreRowLiveChannelAndRemoteMemberships) {
  create("#Main");
  TestMember a(1, "a", 1);
  join(a, "#main");
  add_remote("Shade", {"#Main", "#other"});
  ASSERT_TRUE(replace_channel_bans(store_, "#Main", {"x"}));
  const auto before = revision();
  EXPECT_TRUE(std::holds_alternative<ChannelDropNotFound>(*drop_channel(context_, 3, "#none", directory_)));
  auto refused = drop_channel(context_, 1, "#main", directory_);
  EXPECT_EQ(std::get<ChannelDropNotPermitted>(*refused).channel_name, "#Main");
  EXPECT_EQ(drop_channel(context_, 3, std::string(33, 'x'), directory_).error(), ChannelMembershipError::InvalidChannel);

  auto dropped = drop_channel(context_, 2, "#MAIN", directory_);
  ASSERT_TRUE(dropped);
  auto& result = std::get<DroppedChannel>(*dropped);
  EXPECT_EQ(result.parted_nicknames, std::vector<std::string>{"a"});
  EXPECT_EQ(revision(), before + 1);
  EXPECT_TRUE(stored().channels.empty());
  EXPECT_TRUE(load_channel_ban_map(store_)->empty());
  EXPECT_FALSE(*find_channel_snapshot(context_.channel, "#main"));
  // The linked server's user is no longer listed in the dropped channel.
  EXPECT_EQ(remote_channels("shade"), std::vector<std::string>{"#other"});
}

TEST_F(OperationsTest, LevelFiveChannelsNeedALevelFiveActor) {
  ASSERT_TRUE(save_channel_definition(context_, {5, "#console", "c", 50, false, false}, true));
  EXPECT_TRUE(std::holds_alternative<ChannelDropNotPermitted>(*drop_channel(context_, 4, "#console", directory_)));
  EXPECT_TRUE(std::holds_alternative<DroppedChannel>(*drop_channel(context_, 5, "#console", directory_)));
}

TEST_F(OperationsTest, RegistrationByCommand) {
  auto registered = register_channel(context_, "lobby", true);
  ASSERT_TRUE(registered);
  EXPECT_EQ(std::get<ChannelRegistered>(*registered).channel_name, "#lobby");
  ASSERT_EQ(stored().channels.size(), 1u);
  EXPECT_EQ(stored().channels[0].topic, "Welcome to the #lobby channel.");
  const auto after = revision();
  auto again = register_channel(context_, "#LOBBY", false);
  EXPECT_EQ(std::get<ChannelAlreadyExists>(*again).channel_name, "#lobby");
  EXPECT_EQ(revision(), after);

  execute("UPDATE channel_runtime_policy SET max_channels_total = 1, revision = revision + 1");
  auto limited = register_channel(context_, "other", true);
  EXPECT_EQ(std::get<ChannelLimitReached>(*limited).channel_name, "#other");

  // A failing store write leaves the registry as it was.
  execute("UPDATE channel_runtime_policy SET max_channels_total = 100, revision = revision + 1");
  execute("CREATE TRIGGER refuse BEFORE INSERT ON registered_channels BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(register_channel(context_, "#blocked", false).error(), ChannelMembershipError::Storage);
  EXPECT_FALSE(*find_channel_snapshot(context_.channel, "#blocked"));
  EXPECT_EQ(*channel_count(context_.channel), 1u);
}

TEST_F(OperationsTest, AdministrationCreateUpdateDeleteAndMotd) {
  ASSERT_TRUE(save_channel_definition(context_, {1, "#Chat", "", 50, false, true}, true));
  const auto created = stored().channels.at(0);
  EXPECT_EQ(created.topic, "Welcome to the #Chat channel.");
  EXPECT_TRUE(created.is_anonymous);
  EXPECT_TRUE(created.anonymous_label.empty());
  EXPECT_EQ(save_channel_definition(context_, {1, "#chat", "x", 50, false, false}, true).error(),
            ChannelAdminError::Exists);
  EXPECT_EQ(save_channel_definition(context_, {1, "#none", "x", 50, false, false}, false).error(),
            ChannelAdminError::NotFound);

  ASSERT_TRUE(set_registered_channel_operators(store_, revision(), "#Chat", {"Op"}));
  auto updated = save_channel_definition(context_, {3, "#CHAT", "new", 60, true, false}, false);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, "#Chat");
  const auto after = stored().channels.at(0);
  EXPECT_EQ(after.operators, std::vector<std::string>{"Op"});
  EXPECT_EQ(after.topic, "new");
  EXPECT_EQ(after.min_level, 3u);
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#chat"))->topic, "new");

  EXPECT_EQ(*set_channel_motd(context_, "#chat", "hello"), "#Chat");
  EXPECT_EQ(stored().channels.at(0).motd, "hello");
  EXPECT_EQ(set_channel_motd(context_, "#none", "x").error(), ChannelMembershipError::InvalidChannel);

  EXPECT_EQ(delete_channel_definition(context_, std::string(33, 'c')).error(), ChannelAdminError::Invalid);
  EXPECT_EQ(*delete_channel_definition(context_, "#CHAT"), "#Chat");
  EXPECT_TRUE(stored().channels.empty());
  EXPECT_EQ(delete_channel_definition(context_, "#chat").error(), ChannelAdminError::NotFound);
}

TEST_F(OperationsTest, OperatorChangesWriteStoredChannelsOnly) {
  create("#stored");
  TestMember a(1, "a", 1);
  join(a, "#dynamic");
  const auto before = revision();
  auto changed = change_channel_operators(context_, 2, "#stored", {{"Alice"}}, false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->statuses, std::vector<std::uint8_t>{0});
  EXPECT_EQ(stored().channels.at(0).operators, std::vector<std::string>{"Alice"});
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#stored"))->operators, std::vector<std::string>{"Alice"});
  EXPECT_EQ(revision(), before + 1);

  ASSERT_TRUE(change_channel_operators(context_, 2, "#dynamic", {{"Bob"}}, false));
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#dynamic"))->operators, std::vector<std::string>{"Bob"});

  // A removal on a stored channel of level 2 or more stores an empty list.
  ASSERT_TRUE(change_channel_level(context_, "#stored", 3, 2));
  auto cleared = change_channel_operators(context_, 3, "#stored", {{"x"}}, true);
  EXPECT_EQ(cleared->statuses, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(stored().channels.at(0).operators.empty());
}

TEST_F(OperationsTest, VoiceChanges) {
  create("#voice");
  ASSERT_TRUE(change_channel_modes(context_, "#voice", kModeRegistered | kModeModerated, StoredRequest::Keep));
  auto moderator = registry::testing::log_in(*registry_, registry::testing::login_of("Moderator", 2));
  auto carol = registry::testing::log_in(*registry_, registry::testing::login_of("Carol", 1));
  ASSERT_TRUE(moderator && carol);
  // Users of linked servers are voiced under their recorded names; their
  // reported level counts as a local one does.
  add_remote("Distant", {});
  add_remote("Staff", {}, 4);
  auto not_operator = change_channel_voices(context_, "user", 1, "#voice", {"carol"}, false, directory_);
  EXPECT_EQ(not_operator->outcome, VoiceListChange::Outcome::NotOperator);

  auto applied = change_channel_voices(context_, "admin", 3, "#voice",
                                       {"carol", "moderator", "bad name", "DISTANT", "staff"}, false, directory_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->outcome, VoiceListChange::Outcome::Applied);
  EXPECT_EQ(applied->statuses, (std::vector<std::uint8_t>{0, 2, 1, 0, 2}));
  const std::vector<std::string> voiced{"Carol", "Distant"};
  EXPECT_EQ(stored().channels.at(0).voices, voiced);
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#voice"))->voices, voiced);

  // Without MODERATED a removal empties the list whatever it names.
  ASSERT_TRUE(change_channel_modes(context_, "#voice", kModeRegistered, StoredRequest::Keep));
  auto emptied = change_channel_voices(context_, "admin", 3, "#voice", {"nobody"}, true, directory_);
  EXPECT_EQ(emptied->outcome, VoiceListChange::Outcome::NotApplicable);
  EXPECT_TRUE(emptied->voices.empty());
  EXPECT_TRUE(stored().channels.at(0).voices.empty());
}

TEST_F(OperationsTest, ModesLevelsAndLimits) {
  create("#m");
  const auto before = revision();
  auto same = change_channel_modes(context_, "#m", kModeRegistered | kModeTopic, StoredRequest::Keep);
  EXPECT_EQ((*same)->previous, (*same)->current);
  EXPECT_EQ(revision(), before);
  // Unstoring removes the row; the live channel stays with the flag cleared.
  ASSERT_TRUE(change_channel_modes(context_, "#m", kModeRegistered, StoredRequest::NotStored));
  EXPECT_TRUE(stored().channels.empty());
  EXPECT_FALSE((*find_channel_snapshot(context_.channel, "#m"))->stored);
  ASSERT_TRUE(change_channel_modes(context_, "#m", kModeRegistered | kModeTopic, StoredRequest::Stored));
  EXPECT_TRUE(stored().channels.at(0).is_topic_changeable);

  EXPECT_EQ(change_channel_level(context_, "#m", 2, 3)->outcome, ChannelLevelChange::Outcome::NotPermitted);
  EXPECT_EQ(change_channel_level(context_, "#m", 3, 1)->outcome, ChannelLevelChange::Outcome::Unchanged);
  EXPECT_EQ(change_channel_level(context_, "#m", 3, 3)->outcome, ChannelLevelChange::Outcome::Changed);
  EXPECT_EQ(stored().channels.at(0).min_level, 3u);
  auto above = change_channel_level(context_, "#m", 2, 2);
  EXPECT_EQ(above->outcome, ChannelLevelChange::Outcome::NotPermitted);
  EXPECT_EQ(*above->channel_name, "#m");

  EXPECT_EQ(change_channel_limit(context_, "#m", 1).error(), ChannelMembershipError::Storage);
  EXPECT_EQ((*change_channel_limit(context_, "#m", 7))->current, 7);
  EXPECT_EQ(stored().channels.at(0).member_limit, 7);
  TestMember a(1, "a", 1);
  join(a, "#dyn");
  EXPECT_EQ((*change_channel_limit(context_, "#dyn", 1))->current, 1);
}

TEST_F(OperationsTest, TopicChangeRollsBackWhenTheStoreFails) {
  create("#t", "old");
  TestMember a(1, "a", 1);
  join(a, "#t");
  a.received();
  auto changed = change_channel_topic(context_, "#t", "new", false);
  ASSERT_TRUE(changed && *changed);
  testing::deliver(std::move((*changed)->deliveries));
  EXPECT_EQ(a.received(), std::vector<std::string>{"410 #t new"});
  EXPECT_EQ(stored().channels.at(0).topic, "new");
  // The next join installs the store again and the new topic stays.
  TestMember b(2, "b", 1);
  join(b, "#t");
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#t"))->topic, "new");

  execute("CREATE TRIGGER refuse BEFORE UPDATE ON registered_channel_state BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(change_channel_topic(context_, "#t", "newer", false).error(), ChannelMembershipError::Storage);
  EXPECT_EQ((*find_channel_snapshot(context_.channel, "#t"))->topic, "new");
  EXPECT_FALSE(*change_channel_topic(context_, "#t", "", false));
  EXPECT_FALSE(*change_channel_topic(context_, "#none", "x", false));
}

TEST_F(OperationsTest, BanChanges) {
  create("#b");
  auto added = change_channel_bans(context_, ChannelBanRequester{"op", 2}, "#b", {ChannelBanChange::Kind::Add, "Bob", {}});
  EXPECT_TRUE((*added)->changed);
  auto same = change_channel_bans(context_, std::nullopt, "#b", {ChannelBanChange::Kind::Add, "BOB", {}});
  EXPECT_FALSE((*same)->changed);
  EXPECT_EQ(load_channel_ban_map(store_)->at("#b"), std::vector<std::string>{"Bob"});
  EXPECT_EQ(change_channel_bans(context_, ChannelBanRequester{"user", 1}, "#b", {ChannelBanChange::Kind::Clear, "", {}})
                .error(),
            ChannelMembershipError::PermissionDenied);
  ASSERT_TRUE(change_channel_bans(context_, std::nullopt, "#b", {ChannelBanChange::Kind::Clear, "", {}}));
  EXPECT_TRUE(load_channel_ban_map(store_)->empty());
  EXPECT_FALSE((*change_channel_bans(context_, std::nullopt, "#b", {ChannelBanChange::Kind::Clear, "", {}}))->changed);

  // A removal takes the text itself first, else the pattern its adding
  // would have stored.
  for (std::string_view ban : {"ann!*", "ann"}) {
    ASSERT_TRUE(change_channel_bans(context_, std::nullopt, "#b", {ChannelBanChange::Kind::Add, std::string(ban), {}}));
  }
  const ChannelBanChange unban{ChannelBanChange::Kind::Remove, "ANN", "ann!*"};
  EXPECT_TRUE((*change_channel_bans(context_, std::nullopt, "#b", unban))->changed);
  EXPECT_EQ(load_channel_ban_map(store_)->at("#b"), std::vector<std::string>{"ann!*"});
  EXPECT_TRUE((*change_channel_bans(context_, std::nullopt, "#b", unban))->changed);
  EXPECT_FALSE((*change_channel_bans(context_, std::nullopt, "#b", unban))->changed);
}

TEST_F(OperationsTest, LinkedGrants) {
  create("#g");
  TestMember m(1, "member", 1);
  join(m, "#g");
  auto not_moderated = grant_linked_channel_voice(context_, "#g", "member", false, true);
  EXPECT_EQ((*not_moderated)->status, 0);
  ASSERT_TRUE(change_channel_modes(context_, "#g", kModeRegistered | kModeModerated, StoredRequest::Keep));
  EXPECT_EQ((*grant_linked_channel_voice(context_, "#g", "MEMBER", false, true))->status, 2);
  EXPECT_EQ(stored().channels.at(0).voices, std::vector<std::string>{"member"});
  EXPECT_EQ((*grant_linked_channel_voice(context_, "#g", "member", false, true))->status, 1);
  EXPECT_EQ((*grant_linked_channel_voice(context_, "#g", "member", false, false))->status, 3);
  EXPECT_FALSE(*grant_linked_channel_voice(context_, "#g", "stranger", false, true));

  EXPECT_EQ((*grant_linked_channel_operator(context_, "#g", "member", 1, false, true))->status, 2);
  EXPECT_EQ(stored().channels.at(0).operators, std::vector<std::string>{"member"});
  EXPECT_EQ((*grant_linked_channel_operator(context_, "#g", "member", 1, false, true))->status, 1);
  EXPECT_EQ((*grant_linked_channel_operator(context_, "#g", "member", 1, false, false))->status, 3);
  EXPECT_EQ((*grant_linked_channel_operator(context_, "#g", "stranger", 1, false, true))->status, 0);
}

TEST_F(OperationsTest, StartUpInstallsStoredChannelsBansAndPolicy) {
  create("#kept");
  ASSERT_TRUE(replace_channel_bans(store_, "#kept", {"bob"}));
  execute("UPDATE channel_runtime_policy SET anonymous_leech_identity = 0, max_channel_public_bytes = 77");
  auto started = start_channel_context(database_, false, 4096, ProtocolLocale::En);
  ASSERT_TRUE(started);
  auto found = find_channel_snapshot(started->channel, "#kept");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->bans, std::vector<std::string>{"bob"});
  EXPECT_FALSE(started->channel.leech_identity());
  EXPECT_EQ(started->policy.live->max_channel_public_bytes(), 77);
  // The registry and the live policy share one leech-identity flag.
  ASSERT_TRUE(started->policy.live->adopt({9, false, 10, 100, 8192, true, 1000}));
  EXPECT_TRUE(started->channel.leech_identity());

  execute("DELETE FROM channel_runtime_policy");
  EXPECT_EQ(start_channel_context(database_, false, 4096, ProtocolLocale::En).error(),
            ChannelErrorKind::InvalidChannelPolicy);
}

TEST_F(OperationsTest, EmoteRelayUsesTheLivePolicyLimit) {
  TestMember a(1, "a", 1, protocol::Encoding::Utf8);
  join(a, "#r");
  ChannelRuntimePolicy policy{2, true, 10, 100, 4, true, 1000};
  ASSERT_TRUE(context_.policy.live->adopt(policy));
  auto checked = prepare_channel_emote_relay(context_, a.member.session_key, "#r", "\"abcdef\"", "#r \"abcdef\"", protocol::Encoding::Utf8,
                                             false, false);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->text, "\"abc");
  EXPECT_EQ(checked->channel_name, "#r");
}

TEST_F(OperationsTest, BlockingWrappersAnswerStorageForAFailedTaskAndKeepTheLockPoisoned) {
  runtime::Scheduler scheduler;
  create("#a");
  auto frames = scheduler.block_on(run_channel_list_command(scheduler.blocking_pool(), context_, 1, protocol::Encoding::Cp932, std::nullopt));
  ASSERT_TRUE(frames && *frames);
  EXPECT_EQ((*frames)->size(), 2u);
  ServerTextFrameBuilder builder = [](std::string_view text) -> std::optional<protocol::SharedBytes> {
    return protocol::SharedBytes::copy_of(text);
  };
  auto lines = scheduler.block_on(run_channel_list_command(scheduler.blocking_pool(), context_, 1, protocol::Encoding::Cp932, builder));
  ASSERT_TRUE(lines && *lines);
  ASSERT_EQ((*lines)->size(), 2u);
  EXPECT_EQ((**lines)[0].view(), "[0] #a");
  EXPECT_EQ((**lines)[1].view(), ".");

  auto state = scheduler.block_on(load_channel_state_blocking(scheduler.blocking_pool(), context_));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->snapshot.channels.size(), 1u);

  // A task that ends by an exception poisons the store lock.
  try {
    auto guard = context_.channel_store_lock->lock();
    throw std::runtime_error("panic");
  } catch (const std::runtime_error&) {
  }
  auto level = scheduler.block_on(change_channel_level_blocking(scheduler.blocking_pool(), context_, "#a", 3, 2));
  ASSERT_TRUE(level);
  EXPECT_EQ(level->error(), ChannelMembershipError::LockPoisoned);
  EXPECT_EQ(save_channel_definition(context_, {1, "#x", "t", 50, false, false}, true).error(),
            ChannelAdminError::Unavailable);

  // With the store gone the text form still answers its final line.
  std::filesystem::remove_all(root_.path());
  context_.store.database = persistence::make_main_database("/nonexistent/dir/main.sqlite");
  auto empty = scheduler.block_on(run_channel_list_command(scheduler.blocking_pool(), context_, 0, protocol::Encoding::Cp932, builder));
  ASSERT_EQ((*empty)->size(), 1u);
  auto none = scheduler.block_on(run_channel_list_command(scheduler.blocking_pool(), context_, 0, protocol::Encoding::Cp932, std::nullopt));
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace brellix::channels

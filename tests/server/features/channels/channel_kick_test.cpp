#include "features/channels/channel_kick.h"

#include <gtest/gtest.h>

#include "channels/channel_attributes.h"
#include "channels/channel_links.h"
#include "registry/remote_users.h"
#include "testkit/channels_fixture.h"
#include "encoding/cp932.h"
#include "texts/protocol_text.h"

namespace brellix::features {
namespace {

using testing::DatabaseFrame;
using testing::DatabaseTerminal;

class KickTest : public testing::ChannelsTest {
 protected:
  KickServices services() { return KickServices{lists_, &scheduler_.blocking_pool()}; }

  KickRequest request(const DatabaseTerminal& actor, std::string nick, registry::UserLevel level, std::string channel,
                      std::string target, std::string reason = "bye") {
    KickRequest r;
    r.actor = actor.key;
    r.actor_level = level;
    r.actor_nick = std::move(nick);
    r.channel = std::move(channel);
    r.target = std::move(target);
    r.reason = std::move(reason);
    return r;
  }

  std::optional<KickOutcome> kick(KickRequest r) { return run(kick_channel_member(runtime(), services(), std::move(r))); }

  std::string text(texts::Key key) { return std::string(texts::lookup_protocol_text(key, settings::ProtocolLocale::En)); }

  static std::vector<DatabaseFrame> replies(const KickOutcome& outcome) { return testing::split_database_frames(outcome.replies); }

  void drain_all(std::initializer_list<DatabaseTerminal*> terminals) {
    for (auto* terminal : terminals) (void)testing::drain_database(*terminal);
  }
};

TEST_F(KickTest, RefusalsInOrder) {
  auto mod = member("mod", registry::kLevelModerator);
  auto op = member("op", registry::kLevelUser);
  auto alice = member("alice", registry::kLevelUser);
  auto admin = member("admin", registry::kLevelAdmin);
  auto other_op = member("other", registry::kLevelUser);
  enter(mod, "room");
  enter(op, "room");
  enter(alice, "room");
  enter(other_op, "room");
  moderate("room");
  ASSERT_TRUE(channels::grant_channel_operator(lists_.channel, "room", "op", true, false));
  ASSERT_TRUE(channels::grant_channel_operator(lists_.channel, "room", "other", true, false));
  const std::string denied = text(texts::Key::PERMISSION_DENIED_BODY);
  struct Case {
    const DatabaseTerminal* actor;
    std::string nick;
    registry::UserLevel level;
    std::string channel;
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {&alice, "alice", registry::kLevelUser, "nowhere", "op", text(texts::Key::NO_SUCH_CHANNEL)},
      {&alice, "alice", registry::kLevelUser, "room", "op", denied},  // not an operator
      {&op, "op", registry::kLevelUser, "room", "nobody", text(texts::Key::NO_SUCH_USER)},
      {&op, "op", registry::kLevelUser, "room", "admin", text(texts::Key::NO_SUCH_USER)},  // not in the channel
      {&op, "op", registry::kLevelUser, "room", "other", denied},  // a level-1 operator against an operator
  };
  for (const auto& c : cases) {
    auto outcome = kick(request(*c.actor, c.nick, c.level, c.channel, c.target));
    ASSERT_TRUE(outcome) << c.target;
    EXPECT_EQ(replies(*outcome), (std::vector<DatabaseFrame>{{404, c.expected}})) << c.target;
    EXPECT_FALSE(outcome->relay);
  }
  EXPECT_TRUE(in_channel(other_op, "room"));
  (void)admin;
}

TEST_F(KickTest, PermissionFollowsLevelsAndOperatorStatus) {
  auto mod = member("mod", registry::kLevelModerator);
  auto op = member("op", registry::kLevelUser);
  auto user_op = member("userop", registry::kLevelUser);
  auto admin = member("admin", registry::kLevelAdmin);
  enter(mod, "room");
  enter(op, "room");
  enter(user_op, "room");
  enter(admin, "room");
  moderate("room");
  ASSERT_TRUE(channels::grant_channel_operator(lists_.channel, "room", "op", true, false));
  ASSERT_TRUE(channels::grant_channel_operator(lists_.channel, "room", "userop", true, false));

  // A moderator kicks a level-1 channel operator.
  auto first = kick(request(mod, "mod", registry::kLevelModerator, "room", "userop"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->relay);
  EXPECT_FALSE(in_channel(user_op, "room"));
  ASSERT_TRUE(channels::set_channel_min_level(lists_.channel, "room", registry::kLevelElite));
  // A level-1 operator kicks an Admin below the channel's minimum level (so no operator there).
  auto second = kick(request(op, "op", registry::kLevelUser, "room", "admin"));
  ASSERT_TRUE(second);
  EXPECT_EQ(replies(*second), std::vector<DatabaseFrame>{});
  EXPECT_TRUE(second->relay);
  EXPECT_FALSE(in_channel(admin, "room"));
}

TEST_F(KickTest, NoticesAndPartsOfEveryTerminal) {
  auto mod = member("mod", registry::kLevelModerator);
  auto watcher = member("watcher", registry::kLevelUser);
  auto twice_a = member("twice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto twice_b = member("twice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  enter(mod, "Room");
  enter(watcher, "Room");
  enter(twice_a, "Room");
  enter(twice_b, "Room");
  drain_all({&mod, &watcher, &twice_a, &twice_b});

  // Typed in another case and without a reason: the stored name, ": " at the end.
  auto outcome = kick(request(mod, "mod", registry::kLevelModerator, "room", "TWICE", ""));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->relay);
  EXPECT_TRUE(outcome->replies.empty());
  outcome->deliveries.flush();
  EXPECT_FALSE(in_channel(twice_a, "Room"));
  EXPECT_FALSE(in_channel(twice_b, "Room"));
  for (auto* kicked : {&twice_a, &twice_b}) {
    EXPECT_EQ(testing::drain_database(*kicked), (std::vector<DatabaseFrame>{{401, "Room"}}));
  }
  const DatabaseFrame notice{403, "Room Server mod kicked twice out of channel Room: "};
  auto seen = testing::drain_database(watcher);
  EXPECT_NE(std::find(seen.begin(), seen.end(), notice), seen.end());
  int parts = 0;
  for (const auto& frame : seen) parts += frame.type == 407 ? 1 : 0;
  EXPECT_GE(parts, 1);

}

TEST_F(KickTest, OnlyTheTerminalInTheChannelLeaves) {
  auto mod = member("mod", registry::kLevelModerator);
  auto in = member("twice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  auto out = member("twice", registry::kLevelUser, 0, protocol::Encoding::Cp932, 7);
  enter(mod, "room");
  enter(mod, "other");
  enter(in, "room");
  enter(out, "other");
  drain_all({&mod, &in, &out});
  auto outcome = kick(request(mod, "mod", registry::kLevelModerator, "room", "twice"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->relay);
  EXPECT_FALSE(in_channel(in, "room"));
  EXPECT_TRUE(in_channel(out, "other"));
  EXPECT_TRUE(testing::drain_database(out).empty());
}

TEST_F(KickTest, NestedRepliesGoThroughTheService) {
  auto alice = member("alice", registry::kLevelUser);
  auto nested = request(alice, "alice", registry::kLevelUser, "nowhere", "x");
  nested.nested = true;
  auto silent = kick(nested);
  ASSERT_TRUE(silent);
  EXPECT_TRUE(silent->replies.empty());
  nested.reply_source = features::ServiceNick::ChanServ;
  auto answered = kick(nested);
  ASSERT_TRUE(answered);
  EXPECT_EQ(replies(*answered), (std::vector<DatabaseFrame>{{205, "ChanServ " + text(texts::Key::NO_SUCH_CHANNEL)}}));
}

// A refusal reaches a CP932 kicker in CP932 whichever frame carries it: the
// plain error and the service's private message alike.
TEST_F(KickTest, RefusalsAreInTheKickersEncoding) {
  auto alice = member("alice", registry::kLevelUser);
  auto rt = runtime();
  rt.locale = settings::ProtocolLocale::JaJp;
  const auto expected =
      encoding::encode_cp932(texts::lookup_protocol_text(texts::Key::NO_SUCH_CHANNEL, settings::ProtocolLocale::JaJp));
  ASSERT_TRUE(expected);
  auto plain = request(alice, "alice", registry::kLevelUser, "nowhere", "x");
  auto routed = plain;
  routed.nested = true;
  routed.reply_source = features::ServiceNick::ChanServ;
  auto refused = run(kick_channel_member(rt, services(), plain));
  ASSERT_TRUE(refused);
  EXPECT_EQ(replies(*refused), (std::vector<DatabaseFrame>{{404, *expected}}));
  auto answered = run(kick_channel_member(rt, services(), routed));
  ASSERT_TRUE(answered);
  EXPECT_EQ(replies(*answered), (std::vector<DatabaseFrame>{{205, "ChanServ " + *expected}}));
}

TEST_F(KickTest, LinkedServersUserLeavesTheChannel) {
  auto mod = member("mod", registry::kLevelModerator);
  auto watcher = member("watcher", registry::kLevelUser);
  enter(mod, "room");
  enter(watcher, "room");
  for (const char* nick : {"far", "near"}) {
    registry::RemoteUserRecord record;
    record.nick = nick;
    record.level = 1;
    record.link_generation = 3;
    record.route_id = 5;
    ASSERT_TRUE(remote_users_->register_remote_user(record));
  }
  ASSERT_TRUE(remote_users_->set_link_owner(5, registry::LinkOwner{"peer", "alias", 3, 0}).has_value());
  ASSERT_TRUE(remote_users_->set_remote_user_channels("far", {"room", "other"}));
  ASSERT_TRUE(channels::adjust_linked_channel_presence(lists_.channel, 3, "room", true));
  drain_all({&mod, &watcher});

  auto outcome = kick(request(mod, "mod", registry::kLevelModerator, "room", "far"));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->relay);
  outcome->deliveries.flush();
  auto channels_left = remote_users_->list_remote_user_channels("far");
  ASSERT_TRUE(channels_left);
  EXPECT_EQ(*channels_left, (std::vector<std::string>{"other"}));
  auto seen = testing::drain_database(watcher);
  EXPECT_NE(std::find(seen.begin(), seen.end(), DatabaseFrame{403, "room Server mod kicked far out of channel room: bye"}),
            seen.end());

  // A linked user whose record does not list the channel is not in it.
  auto absent = kick(request(mod, "mod", registry::kLevelModerator, "room", "near"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->relay);
  EXPECT_EQ(replies(*absent), (std::vector<DatabaseFrame>{{404, text(texts::Key::NO_SUCH_USER)}}));
}

}  // namespace
}  // namespace brellix::features

// Guild presence: visible names and labels, the resolution order, session
// tokens, and removal under colliding labels.
#include "guild/guild_presence.h"

#include <gtest/gtest.h>

#include <set>

namespace brellix::guild {
namespace {

wire::UserOnline online(std::string nick, std::int64_t login = 100) {
  return wire::UserOnline{"north", std::move(nick), login, 1, 5, 3, "client", 0};
}

NameTaken taken_set(std::set<std::string> names) {
  return [names = std::move(names)](std::string_view lower) { return names.contains(std::string(lower)); };
}

RemoteUser inserted(GuildPresence& presence, std::string_view peer, std::uint64_t token, wire::UserOnline user,
                    const NameTaken& taken = {}, bool reserved = false) {
  auto outcome = presence.upsert(peer, token, user, reserved, taken);
  EXPECT_TRUE(outcome);
  auto* added = std::get_if<UpsertInserted>(&*outcome);
  EXPECT_NE(added, nullptr);
  return added ? added->user : RemoteUser{};
}

TEST(GuildPresence, VisibleNamesFallBackToQualifiedForms) {
  GuildPresence presence;
  ASSERT_TRUE(presence.begin_peer("north", 1, "North", std::string("NO")));
  struct Case {
    std::string nick;
    std::set<std::string> taken;
    bool reserved;
    std::optional<std::string> visible;
  };
  const Case cases[] = {
      {"alice", {}, false, "alice"},
      {"Bob", {"bob"}, false, "Bob(NO)"},
      {"carol", {"carol", "carol(no)"}, false, "carol(North)"},
      {"dave", {"dave", "dave(no)", "dave(north)"}, false, std::nullopt},
      {"eve", {}, true, "eve(NO)"},  // a reserved nick is never shown plainly
  };
  for (const auto& c : cases) {
    RemoteUser user = inserted(presence, "north", 1, online(c.nick), taken_set(c.taken), c.reserved);
    EXPECT_EQ(user.visible_name, c.visible) << c.nick;
    EXPECT_EQ(user.label, c.nick + "(NO)") << c.nick;
  }
  EXPECT_EQ(presence.visible_contains("alice"), features::PresenceAnswer::Present);
  EXPECT_EQ(presence.label_contains("bob(no)"), features::PresenceAnswer::Present);
}

TEST(GuildPresence, RepeatedAnnouncementsUpdateOrReplace) {
  GuildPresence presence;
  ASSERT_TRUE(presence.begin_peer("north", 1, "north", std::nullopt));
  inserted(presence, "north", 1, online("alice"));
  ASSERT_TRUE(presence.add_channel("north", 1, "alice", "#chat", "#Chat"));
  auto again = presence.upsert("north", 1, online("alice"), false, {});
  ASSERT_TRUE(again && std::holds_alternative<UpsertUpdated>(*again));
  EXPECT_EQ(std::get<UpsertUpdated>(*again).user.channels.size(), 1u);
  auto relogged = presence.upsert("north", 1, online("ALICE", 200), false, {});
  ASSERT_TRUE(relogged && std::holds_alternative<UpsertReplaced>(*relogged));
  const auto& replaced = std::get<UpsertReplaced>(*relogged);
  EXPECT_EQ(replaced.old_user.nick, "alice");
  EXPECT_TRUE(replaced.user.channels.empty());
  EXPECT_EQ(replaced.user.visible_name, "ALICE");
}

TEST(GuildPresence, ResolutionFollowsVisibleNameLabelThenQualifiedForm) {
  GuildPresence presence;
  ASSERT_TRUE(presence.begin_peer("north", 1, "North", std::string("NO")));
  inserted(presence, "north", 1, online("alice"));
  inserted(presence, "north", 1, online("bob"), taken_set({"bob", "bob(no)"}));
  for (std::string_view name : {"ALICE", "alice(no)", "Bob(north)", "BOB(NORTH)"}) {
    auto found = presence.resolve(name);
    ASSERT_TRUE(found && *found) << name;
  }
  EXPECT_EQ((*presence.resolve("bob(NO)"))->nick, "bob");  // the label
  for (std::string_view name : {"(north)", "alice()", "alice(south)", "carol"}) {
    auto found = presence.resolve(name);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << name;
  }
}

TEST(GuildPresence, StaleTokensChangeNothingAndEndingFreesTheNames) {
  GuildPresence presence;
  ASSERT_TRUE(presence.begin_peer("north", 1, "north", std::nullopt));
  inserted(presence, "north", 1, online("alice"));
  auto replaced = presence.begin_peer("north", 2, "north", std::nullopt);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 1u);  // the older session's users are handed back
  auto stale = presence.upsert("north", 1, online("bob"), false, {});
  ASSERT_TRUE(stale);
  EXPECT_TRUE(std::holds_alternative<UpsertStale>(*stale));
  auto old_end = presence.end_peer("north", 1);
  ASSERT_TRUE(old_end);
  EXPECT_TRUE(old_end->empty());
  inserted(presence, "north", 2, online("carol"));
  auto ended = presence.end_peer("north", 2);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->size(), 1u);
  EXPECT_EQ(presence.visible_contains("carol"), features::PresenceAnswer::Absent);
  EXPECT_EQ(presence.label_contains("carol(north)"), features::PresenceAnswer::Absent);
}

TEST(GuildPresence, RemovingAUserLeavesAnotherUsersCollidingLabel) {
  GuildPresence presence;
  // Two peers announce the same abbreviation: their users' labels collide.
  ASSERT_TRUE(presence.begin_peer("north", 1, "north", std::string("XX")));
  ASSERT_TRUE(presence.begin_peer("south", 2, "south", std::string("XX")));
  inserted(presence, "north", 1, online("bob"));
  inserted(presence, "south", 2, online("bob"));  // now owns the label bob(xx)
  auto removed = presence.remove("north", 1, "bob");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(presence.label_contains("bob(xx)"), features::PresenceAnswer::Present);
  auto found = presence.resolve("bob(xx)");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->peer, "south");
}

TEST(GuildPresence, DemotionMovesAPlainNameToAQualifiedOne) {
  GuildPresence presence;
  ASSERT_TRUE(presence.begin_peer("north", 1, "north", std::string("NO")));
  inserted(presence, "north", 1, online("alice"));
  auto demoted = presence.demote("alice", taken_set({"alice"}));
  ASSERT_TRUE(demoted && *demoted);
  EXPECT_EQ((*demoted)->first.visible_name, "alice");
  EXPECT_EQ((*demoted)->second.visible_name, "alice(NO)");
  auto again = presence.demote("alice", {});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace brellix::guild

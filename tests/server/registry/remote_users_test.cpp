#include "registry/remote_users.h"

#include <gtest/gtest.h>

#include <thread>

#include "registry/session_registry.h"
#include "remote_user_table_testing.h"

namespace brellix::registry {
namespace {

RemoteUserRecord user(std::string nick, LinkGeneration generation, std::uint32_t route) {
  RemoteUserRecord record;
  record.nick = std::move(nick);
  record.link_generation = generation;
  record.route_id = route;
  return record;
}

std::vector<std::string> nicks(const std::vector<RemoteUserRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.nick);
  return out;
}

TEST(RemoteUserTable, AnEmptyTableAnswersNothing) {
  auto table = RemoteUserTable::create();
  EXPECT_FALSE(table->lookup_remote_user("x")->has_value());
  EXPECT_TRUE(table->list_remote_users()->empty());
  EXPECT_TRUE(table->list_remote_user_channels("x")->empty());
  EXPECT_TRUE(table->list_link_owners()->empty());
  EXPECT_EQ(table->remote_table_revision().value(), 0u);
}

TEST(RemoteUserTable, NamesFoldEveryCapitalAndAKnownNameIsEvictedNotReplaced) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("\xC3\x84nne", 1, 10))->added);
  ASSERT_TRUE(table->set_remote_user_channels("\xC3\xA4NNE", {"#Jazz"}).value());
  EXPECT_EQ(table->lookup_remote_user("\xC3\xA4NNE")->value().nick, "\xC3\x84nne");
  auto revision = table->remote_table_revision().value();

  auto second = table->register_remote_user(user("\xC3\xA4nne", 2, 11));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->added);
  ASSERT_TRUE(second->evicted.has_value());
  EXPECT_EQ(second->evicted->record.nick, "\xC3\x84nne");
  EXPECT_EQ(second->evicted->channels, std::vector<std::string>{"#Jazz"});
  // Neither user is known now, and the revision moved once.
  EXPECT_FALSE(table->lookup_remote_user("anne")->has_value());
  EXPECT_FALSE(table->lookup_remote_user("\xC3\xA4nne")->has_value());
  EXPECT_EQ(table->remote_table_revision().value(), revision + 1);
  EXPECT_TRUE(table->list_remote_users_of_generation(1)->empty());
}

TEST(RemoteUserTable, ChannelListsOfAnOlderGenerationReadEmptyButStillCountForMembership) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("bob", 1, 5))->added);
  ASSERT_TRUE(table->set_remote_user_channels("bob", {"#music", "#chat "}).value());
  auto refreshed = table->refresh_remote_user(user("bob", 2, 5)).value();
  ASSERT_TRUE(refreshed.applied);
  EXPECT_EQ(refreshed.previous_generation, 1u);
  EXPECT_EQ(refreshed.channels, (std::vector<std::string>{"#music", "#chat "}));
  EXPECT_EQ(table->list_remote_user_channels("bob").value().size(), 2u);

  // A user whose channel entry stayed with an older generation.
  ASSERT_TRUE(table->register_remote_user(user("carl", 3, 6))->added);
  ASSERT_TRUE(table->set_remote_user_channels("carl", {"#MUSIC"}).value());
  ASSERT_TRUE(table->register_remote_user(user("carl", 3, 6)).has_value());  // evicts carl
  ASSERT_TRUE(table->register_remote_user(user("carl", 4, 6))->added);
  EXPECT_TRUE(table->list_remote_user_channels("carl")->empty());

  EXPECT_EQ(nicks(table->list_remote_channel_members("#Music").value()), (std::vector<std::string>{"bob"}));
  EXPECT_TRUE(table->list_remote_channel_members("#chat").value().empty());  // trailing blank differs
  auto snapshot = table->snapshot_remote_users({2}).value();
  EXPECT_EQ(snapshot.second.size(), 1u);
  EXPECT_EQ(snapshot.second[0].record.nick, "carl");
}

TEST(RemoteUserTable, ASnapshotListsUsersByGenerationWithTheirOwnChannelLists) {
  auto table = RemoteUserTable::create();
  // Added out of generation order; the snapshot walks generations upwards
  // and each generation's users in the order they came.
  ASSERT_TRUE(table->register_remote_user(user("zed", 9, 5))->added);
  ASSERT_TRUE(table->register_remote_user(user("Bob", 3, 5))->added);
  ASSERT_TRUE(table->register_remote_user(user("amy", 3, 6))->added);
  ASSERT_TRUE(table->register_remote_user(user("Dora", 4, 7))->added);
  ASSERT_TRUE(table->set_remote_user_channels("bob", {"#music", "#chat"}).value());
  // Dora's list was recorded while she belonged to generation 2.
  ASSERT_TRUE(table->register_remote_user(user("dora", 2, 7)).has_value());  // evicts Dora
  ASSERT_TRUE(table->register_remote_user(user("dora", 2, 7))->added);
  ASSERT_TRUE(table->set_remote_user_channels("dora", {"#old"}).value());
  ASSERT_TRUE(table->refresh_remote_user(user("dora", 4, 7))->applied);

  auto snapshot = table->snapshot_remote_users({}).value();
  EXPECT_EQ(snapshot.first, table->remote_table_revision().value());
  std::vector<std::string> order;
  for (const auto& entry : snapshot.second) order.push_back(entry.record.nick);
  EXPECT_EQ(order, (std::vector<std::string>{"Bob", "amy", "dora", "zed"}));
  EXPECT_EQ(snapshot.second[0].channels, (std::vector<std::string>{"#music", "#chat"}));
  // A refresh carries the list to the new generation.
  EXPECT_EQ(snapshot.second[2].channels, std::vector<std::string>{"#old"});

  auto without = table->snapshot_remote_users({3, 9}).value();
  ASSERT_EQ(without.second.size(), 1u);
  EXPECT_EQ(without.second[0].record.nick, "dora");

  RemoteUserTableTesting::poison(*table);
  EXPECT_FALSE(table->snapshot_remote_users({}));
  EXPECT_FALSE(table->remote_table_revision());
}

TEST(RemoteUserTable, ARefreshKeepsTheServersOwnFieldsAndMovesTheGeneration) {
  auto table = RemoteUserTable::create();
  auto first = user("dora", 1, 7);
  first.user_mode = 0x4000;
  first.cloak_mirror = 1;
  ASSERT_TRUE(table->register_remote_user(first)->added);
  ASSERT_TRUE(table->register_remote_user(user("ed", 2, 7))->added);
  auto refreshed = table->refresh_remote_user(user("Dora", 2, 7)).value();
  ASSERT_TRUE(refreshed.applied);
  auto stored = table->lookup_remote_user("dora")->value();
  EXPECT_EQ(stored.user_mode, 0x4000u);
  EXPECT_EQ(stored.cloak_mirror, 1);
  EXPECT_EQ(stored.nick, "Dora");
  EXPECT_TRUE(table->list_remote_users_of_generation(1)->empty());
  auto snapshot = table->snapshot_remote_users({}).value();
  ASSERT_EQ(snapshot.second.size(), 2u);
  EXPECT_EQ(snapshot.second[1].record.nick, "Dora");  // appended after ed

  auto refused = table->refresh_remote_user(user("dora", 3, 8)).value();
  EXPECT_FALSE(refused.applied);
  ASSERT_TRUE(refused.handed_back.has_value());
  EXPECT_EQ(refused.handed_back->route_id, 8u);
  EXPECT_EQ(table->lookup_remote_user("dora")->value().route_id, 7u);
}

TEST(RemoteUserTable, OwnedRemovalRoutesConflictsAndOfflineRoutes) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("f", 2, 9))->added);
  EXPECT_EQ(table->remove_owned_remote_user("f", {1, 9}), 0);
  EXPECT_EQ(table->remove_owned_remote_user("F", {2, 9}), 1);
  EXPECT_FALSE(table->lookup_remote_user("f")->has_value());

  ASSERT_TRUE(table->register_remote_user(user("g", 2, 9))->added);
  auto conflicts = table->check_remote_route_conflicts({{"g", 9}, {"G", 10}, {"nobody", 1}}).value();
  EXPECT_EQ(conflicts.second, (std::vector<bool>{false, true, false}));

  ASSERT_TRUE(table->set_link_owner(9, LinkOwner{"hub.example", "", 2, 1}).has_value());
  ASSERT_EQ(table->apply_route_figures(9, 2, {1, 2, 3, 4, true}, false), 1);
  auto revision = table->remote_table_revision().value();
  table->drop_offline_route(9, 1);  // outdated generation
  EXPECT_TRUE(table->lookup_link_owner(9)->has_value());
  EXPECT_TRUE(table->lookup_route_figures(9, 2)->has_value());
  EXPECT_TRUE(table->lookup_remote_user("g")->has_value());
  EXPECT_EQ(table->remote_table_revision().value(), revision + 1);
  table->drop_offline_route(9, 2);
  EXPECT_FALSE(table->lookup_link_owner(9)->has_value());
  EXPECT_FALSE(table->lookup_remote_user("g")->has_value());
}

TEST(RemoteUserTable, LinkOwnersAliasesAndFigures) {
  auto table = RemoteUserTable::create();
  for (std::uint32_t route : {7u, 3u, 12u}) {
    ASSERT_TRUE(table->set_link_owner(route, LinkOwner{"s" + std::to_string(route), "", 1, 0}).has_value());
  }
  auto owners = table->list_link_owners().value();
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(std::get<1>(owners[0]), 3u);
  EXPECT_EQ(std::get<1>(owners[2]), 12u);
  EXPECT_EQ(table->set_link_owner_alias(3, 2, "x"), 1);
  EXPECT_EQ(table->set_link_owner_alias(3, 1, "alias"), 0);
  EXPECT_EQ(table->lookup_link_owner(3)->value().alias, "alias");

  EXPECT_EQ(table->apply_route_figures(3, 1, {1, -2, 3, 4, std::nullopt}, false), 0);
  EXPECT_EQ(table->lookup_route_figures(3, 1)->value(), std::make_tuple(0, 0, std::int64_t{0}));
  ASSERT_EQ(table->apply_route_figures(3, 1, {5, 6, 7, 8, false}, false), 1);
  EXPECT_EQ(table->lookup_route_figures(3, 1)->value(), std::make_tuple(5, 6, std::int64_t{7}));
  EXPECT_EQ(table->lookup_link_figures(3).figure_c, 8);
  EXPECT_EQ(table->lookup_link_figures(3).figures_flag, 0);
  // Reset to a new generation, then a refused update: the fresh entry stays.
  EXPECT_EQ(table->apply_route_figures(3, 2, {-1, 0, 0, 0, std::nullopt}, true), 0);
  EXPECT_FALSE(table->lookup_route_figures(3, 1)->has_value());
  EXPECT_EQ(table->lookup_route_figures(3, 2)->value(), std::make_tuple(0, 0, std::int64_t{0}));
  EXPECT_EQ(table->apply_route_figures(3, 1, {}, false), 0);
}

TEST(RemoteUserTable, ForgettingAGenerationKeepsUsersThatMovedOn) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("h", 1, 2))->added);
  ASSERT_TRUE(table->register_remote_user(user("i", 1, 2))->added);
  ASSERT_TRUE(table->refresh_remote_user(user("i", 5, 2))->applied);
  ASSERT_TRUE(table->set_link_owner(2, LinkOwner{"old", "", 1, 0}).has_value());
  ASSERT_EQ(table->remove_owned_remote_user("h", OwningLink{1, 2}), 1);
  table->forget_link_generation(1);
  EXPECT_TRUE(table->lookup_remote_user("i")->has_value());
  EXPECT_FALSE(table->lookup_link_owner(2)->has_value());
}

TEST(RemoteUserTable, InvariantsHoldUnderLinkChurn) {
  auto table = RemoteUserTable::create();
  std::vector<std::jthread> links;
  for (std::uint32_t link = 1; link <= 4; ++link) {
    links.emplace_back([&table, link] {
      for (int round = 0; round < 200; ++round) {
        LinkGeneration generation = link * 1000 + round;
        for (int n = 0; n < 8; ++n) {
          std::string nick = "user" + std::to_string((n + round) % 12);
          auto registered = table->register_remote_user(user(nick, generation, link));
          if (registered && !registered->added) (void)table->refresh_remote_user(user(nick, generation, link));
          (void)table->set_remote_user_channels(nick, {"#c"});
        }
        if (round % 3 == 0) table->drop_offline_route(link, generation);
        table->forget_link_generation(generation);
      }
    });
  }
  links.clear();
  // Every link session is gone, so nobody is left, and each listing agrees.
  EXPECT_TRUE(table->list_remote_users()->empty());
  EXPECT_TRUE(table->snapshot_remote_users({})->second.empty());
  EXPECT_TRUE(table->list_remote_channel_members("#c")->empty());
}

TEST(RemoteUserTable, APoisonedTableFailsEveryOperation) {
  auto table = RemoteUserTable::create();
  RemoteUserTableTesting::poison(*table);
  EXPECT_FALSE(table->lookup_remote_user("x").has_value());
  EXPECT_FALSE(table->register_remote_user(user("x", 1, 1)).has_value());
  EXPECT_EQ(table->remove_owned_remote_user("x", {1, 1}), 2);
  EXPECT_EQ(table->apply_route_figures(1, 1, {}, false), 2);
  EXPECT_EQ(table->set_link_owner_alias(1, 1, "a"), 1);
}

}  // namespace
}  // namespace brellix::registry

namespace brellix::registry {
namespace {

TEST(RemoteUserChanges, ModeAndMuzzleOnlyFromTheOwningLink) {
  auto table = RemoteUserTable::create();
  auto low = user("low", 3, 4);
  ASSERT_TRUE(table->register_remote_user(low)->added);
  auto op = user("op", 3, 4);
  op.level = 2;
  ASSERT_TRUE(table->register_remote_user(op)->added);
  auto revision = table->remote_table_revision().value();
  EXPECT_EQ(table->set_remote_user_mode("low", {3, 5}, "-ANNOUNCE"), 0);
  EXPECT_EQ(table->set_remote_user_mode("low", {3, 4}, "-KILL"), 1);  // privileged: ignored at level 1
  EXPECT_EQ(table->remote_table_revision().value(), revision);
  EXPECT_EQ(table->set_remote_user_mode("op", {3, 4}, "-CLOAK"), 1);
  auto stored = table->lookup_remote_user("op")->value();
  EXPECT_EQ(stored.user_mode, kModeCloak);
  EXPECT_EQ(stored.cloak_mirror, 1);
  EXPECT_EQ(table->remote_table_revision().value(), revision + 1);

  EXPECT_EQ(table->set_remote_user_muzzle_flag("low", {3, 4}, true, false), 2);
  EXPECT_EQ(table->set_remote_user_muzzle_flag("low", {3, 4}, false, false), 1);
  EXPECT_EQ(table->set_remote_user_muzzle_flag("low", {3, 4}, false, true), 0);
  EXPECT_EQ(table->lookup_remote_user("low")->value().flags & 1, 1u);
  EXPECT_EQ(table->count_remote_users().value(), 2u);
  EXPECT_EQ(table->lookup_link_figures(99).figures_flag, 2);
  RemoteUserTableTesting::poison(*table);
  EXPECT_EQ(table->lookup_link_figures(99).figures_flag, 255);
  EXPECT_EQ(table->set_remote_user_muzzle_flag("low", {3, 4}, true, false), 255);
}

}  // namespace
}  // namespace brellix::registry

namespace brellix::registry {
namespace {

TEST(RemoteUserFields, PrivilegedLevelChangesAndUnregistration) {
  auto registry = SessionRegistry::create();
  auto table = RemoteUserTable::create(registry->admission_lock());
  ASSERT_TRUE(table->register_remote_user(user("u", 1, 2))->added);
  auto leech = user("l", 1, 2);
  leech.level = 0;
  ASSERT_TRUE(table->register_remote_user(leech)->added);
  auto mod = user("m", 1, 2);
  mod.level = 2;
  ASSERT_TRUE(table->register_remote_user(mod)->added);
  const OwningLink owner{1, 2};
  EXPECT_EQ(table->set_remote_user_level("u", owner, 2, 1, 2, std::nullopt), 1);  // not below the actor
  EXPECT_EQ(table->set_remote_user_level("u", owner, 2, 0, 0, std::nullopt), 2);  // stated level is wrong
  EXPECT_EQ(table->set_remote_user_level("u", owner, 2, 1, 0, RemoteUserTable::RemoteActor{"m", owner}), 0);
  EXPECT_EQ(table->set_remote_user_level("u", owner, 3, 0, 1, RemoteUserTable::RemoteActor{"m", owner}), 2);
  EXPECT_EQ(table->lookup_remote_user("u")->value().level, 0u);
  EXPECT_EQ(table->mark_remote_user_unregistered("l", owner, 2, std::nullopt), 0);
  EXPECT_EQ(table->lookup_remote_user("l")->value().level, 1u);
  EXPECT_EQ(table->mark_remote_user_unregistered("l", owner, 2, std::nullopt), 1);
  EXPECT_EQ(table->mark_remote_user_unregistered("l", {9, 9}, 2, std::nullopt), 3);
  registry->admission_lock()->poison();
  EXPECT_EQ(table->set_remote_user_level("u", owner, 3, 0, 1, std::nullopt), 255);
}

TEST(RemoteUserFields, OwnerCheckedFieldsAndUncheckedFigures) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("v", 1, 2))->added);
  const OwningLink owner{1, 2};
  auto revision = table->remote_table_revision().value();
  EXPECT_EQ(table->set_remote_user_data_port("v", owner, 0), 1);
  EXPECT_EQ(table->remote_table_revision().value(), revision);
  EXPECT_EQ(table->set_remote_user_data_port("v", {1, 3}, 6699), 0);
  EXPECT_EQ(table->replace_remote_user_credential("v", owner, "encoded"), 1);
  EXPECT_EQ(table->lookup_remote_user("v")->value().credential->view(), "encoded");
  EXPECT_EQ(table->set_remote_user_points_balance("v", owner, 40).value()->points_balance, 40u);
  EXPECT_EQ(table->apply_remote_status_update("v", owner, {1, std::nullopt, -2, 3, std::nullopt, std::nullopt, 7, 9}),
            1);
  auto record = table->lookup_remote_user("v")->value();
  EXPECT_EQ(record.uploads, -2);
  EXPECT_EQ(record.link_speed, 9);
  auto cloaked = table->set_remote_user_cloak("v", owner, 2).value();
  ASSERT_TRUE(std::holds_alternative<RemoteUserRecord>(cloaked));
  EXPECT_EQ(std::get<RemoteUserRecord>(cloaked).flags & 2, 2u);
  EXPECT_EQ(std::get<std::uint8_t>(table->set_remote_user_cloak("v", owner, 1).value()), 2);
  EXPECT_EQ(std::get<std::uint8_t>(table->set_remote_user_cloak("v", {5, 5}, 1).value()), 3);
  EXPECT_EQ(table->set_remote_user_link_speed("nobody", 3), 0);
  EXPECT_EQ(table->apply_remote_transfer_report("v", 1, 2, 3, 4), 1);
}

TEST(RemoteUserFields, ChannelMembershipByChannelKey) {
  auto table = RemoteUserTable::create();
  ASSERT_TRUE(table->register_remote_user(user("w", 4, 2))->added);
  ASSERT_TRUE(table->register_remote_user(user("x", 4, 2))->added);
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", "#Music", true), 0);
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", "#music", true), 1);
  EXPECT_EQ(table->set_remote_channel_membership(3, "w", "#x", true), 2);
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", std::string(33, 'c'), true), 255);
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", "#a\nb", true), 255);
  EXPECT_EQ(table->list_remote_user_channels("w").value(), std::vector<std::string>{"#Music"});
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", "#MUSIC", false), 0);
  EXPECT_EQ(table->set_remote_channel_membership(4, "x", "#jazz", true), 0);
  EXPECT_EQ(table->set_remote_channel_membership(4, "w", "#jazz", true), 0);
  auto revision = table->remote_table_revision().value();
  ASSERT_TRUE(table->remove_channel_from_remote_users("#JAZZ").has_value());
  EXPECT_EQ(table->remote_table_revision().value(), revision + 1);
  EXPECT_TRUE(table->list_remote_channel_members("#jazz")->empty());
  EXPECT_FALSE(table->remove_channel_from_remote_users("").has_value());
}

}  // namespace
}  // namespace brellix::registry

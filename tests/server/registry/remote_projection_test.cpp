// The staged copy of the remote-user table a link's batch works on: what the
// copy does with the link's earlier users and servers and with holders of
// the incoming names, the channel lists it accepts, and that only a commit
// changes the live table.
#include "registry/remote_projection.h"
#include "remote_user_table_testing.h"

#include <gtest/gtest.h>

#include <algorithm>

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
  std::sort(out.begin(), out.end());
  return out;
}

class RemoteProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Link 1 owns ann (route 10, in #jazz) and its server; link 2 owns bob
    // (route 20, in #blues) and cy (route 30).
    ASSERT_TRUE(table_->register_remote_user(user("ann", 1, 10))->added);
    ASSERT_TRUE(table_->set_remote_user_channels("ann", {"#jazz"}).value());
    ASSERT_TRUE(table_->set_link_owner(10, LinkOwner{"one.example", "one", 1, 0}));
    ASSERT_TRUE(table_->register_remote_user(user("bob", 2, 20))->added);
    ASSERT_TRUE(table_->set_remote_user_channels("bob", {"#blues", "#folk"}).value());
    ASSERT_TRUE(table_->register_remote_user(user("cy", 2, 30))->added);
  }
  RemoteProjection prepare(LinkGeneration generation, std::vector<RemoteUserRecord> entries) {
    auto prepared = RemoteProjection::prepare(*table_, generation, std::move(entries));
    EXPECT_TRUE(prepared);
    return std::move(*prepared);
  }

  std::shared_ptr<RemoteUserTable> table_ = RemoteUserTable::create();
};

TEST_F(RemoteProjectionTest, ABatchWithoutUsersTakesAwayEverythingTheLinkContributed) {
  const auto revision = table_->remote_table_revision().value();
  auto projection = prepare(1, {});
  EXPECT_TRUE(projection.list_link_user_names().empty());
  auto diff = projection.diff_link_users();
  EXPECT_EQ(nicks(diff.departures), std::vector<std::string>{"ann"});
  EXPECT_TRUE(diff.arrivals.empty());
  std::move(projection).commit();
  EXPECT_FALSE(table_->lookup_remote_user("ann").value());
  EXPECT_FALSE(table_->lookup_link_owner(10).value());
  EXPECT_TRUE(table_->lookup_remote_user("bob").value());
  EXPECT_EQ(table_->remote_table_revision().value(), revision + 1);
}

TEST_F(RemoteProjectionTest, HoldersOfIncomingNamesAreDisplacedOrTakenOverByTheirHomeServer) {
  // Link 1 again: ann unchanged; BOB from another server (route 99) than
  // bob's; cy from cy's own server, now reached through link 1; dee new.
  auto projection = prepare(1, {user("ann", 0, 10), user("BOB", 0, 99), user("cy", 0, 30), user("dee", 0, 40)});
  EXPECT_EQ(projection.displaced_names(), std::vector<std::string>{"bob"});
  ASSERT_EQ(projection.displaced_entries().size(), 1u);
  EXPECT_EQ(projection.displaced_entries()[0].channels, (std::vector<std::string>{"#blues", "#folk"}));
  // Both holders owned by link 2 are displaced records, for its counts.
  std::vector<std::string> records;
  for (const auto& displaced : projection.displaced_records()) records.push_back(displaced.record.nick);
  EXPECT_EQ(records, (std::vector<std::string>{"bob", "cy"}));
  EXPECT_EQ(projection.list_link_user_names(), (std::vector<std::string>{"ann", "cy", "dee"}));

  auto diff = projection.diff_link_users();
  EXPECT_TRUE(diff.departures.empty());  // ann stays with the same home server
  EXPECT_EQ(nicks(diff.arrivals), (std::vector<std::string>{"cy", "dee"}));
  std::move(projection).commit();
  EXPECT_FALSE(table_->lookup_remote_user("bob").value());
  EXPECT_EQ(table_->lookup_remote_user("cy").value()->link_generation, 1u);
  EXPECT_EQ(table_->lookup_remote_user("dee").value()->route_id, 40u);
  EXPECT_TRUE(table_->list_remote_users_of_generation(2)->empty());
}

// A user taken over from another link keeps the channels it was in where
// the new list names them; the others are parts, new ones joins.
TEST_F(RemoteProjectionTest, ATakenOverUsersPreviousChannelsDecideItsJoinsAndParts) {
  ASSERT_TRUE(table_->set_remote_user_channels("cy", {"#blues", "#old"}).value());
  auto projection = prepare(1, {user("cy", 0, 30), user("eve", 0, 50)});
  ASSERT_TRUE(projection.apply_user_channel_lists({{"cy", {"#Blues", "#new"}}, {"eve", {"#jazz"}}}));
  auto changes = projection.collect_link_membership_changes();
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->joins.size(), 2u);
  EXPECT_EQ(changes->joins[0].record.nick, "cy");
  EXPECT_EQ(changes->joins[0].channels, std::vector<std::string>{"#new"});
  EXPECT_EQ(changes->joins[1].channels, std::vector<std::string>{"#jazz"});
  ASSERT_EQ(changes->parts.size(), 1u);
  EXPECT_EQ(changes->parts[0].record.nick, "cy");
  EXPECT_EQ(changes->parts[0].channels, std::vector<std::string>{"#old"});
}

TEST_F(RemoteProjectionTest, ChannelListsAreCleanedAndABadListFailsTheBatch) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    bool accepted;
    std::vector<std::string> stored;  // ann's list when accepted
  };
  const std::vector<Case> cases = {
      {"a repeated name key keeps the first", {{"ann", {"#Rock", "#rock", "#pop"}}}, true, {"#Rock", "#pop"}},
      {"an empty name", {{"ann", {"#ok", ""}}}, false, {}},
      {"a 33-byte name", {{"ann", {std::string(33, 'c')}}}, false, {}},
      {"a name with LF", {{"ann", {"#a\nb"}}}, false, {}},
      {"a user the link does not own", {{"bob", {"#ok"}}}, false, {}},
      {"a user nobody knows", {{"zed", {"#ok"}}}, false, {}},
  };
  for (const auto& c : cases) {
    auto projection = prepare(1, {user("ann", 0, 10)});
    EXPECT_EQ(projection.apply_user_channel_lists(c.lists), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(projection.staged_channels("ann"), c.stored) << c.what;
    }
    // The projection is dropped uncommitted at the end of each case.
  }
  EXPECT_EQ(table_->list_remote_user_channels("ann").value(), std::vector<std::string>{"#jazz"});
}

TEST_F(RemoteProjectionTest, ADroppedProjectionLeavesTheLiveTableAsItWas) {
  const auto revision = table_->remote_table_revision().value();
  {
    auto projection = prepare(1, {user("bob", 0, 99), user("dee", 0, 40)});
    projection.apply_server_list({{40, LinkOwner{"four.example", "four", 0, 0}}});
    // Dropped by going out of scope.
  }
  EXPECT_TRUE(table_->lookup_remote_user("bob").value());
  EXPECT_TRUE(table_->lookup_remote_user("ann").value());
  EXPECT_FALSE(table_->lookup_remote_user("dee").value());
  EXPECT_FALSE(table_->lookup_link_owner(40).value());
  EXPECT_EQ(table_->remote_table_revision().value(), revision);

  auto projection = prepare(1, {user("dee", 0, 40)});
  projection.apply_server_list({{40, LinkOwner{"four.example", "four", 0, 0}}});
  std::move(projection).commit();
  EXPECT_EQ(table_->lookup_link_owner(40).value()->alias, "four");
}

TEST_F(RemoteProjectionTest, APoisonedTableCannotBeStaged) {
  RemoteUserTableTesting::poison(*table_);
  EXPECT_FALSE(RemoteProjection::prepare(*table_, 1, {user("x", 0, 1)}));
}

}  // namespace
}  // namespace brellix::registry

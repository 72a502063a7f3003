#include "registry/online_users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "registry_fixture.h"
#include "shared_files.h"
#include "testkit/manual_clock.h"

namespace brellix::registry {
namespace {

using testing::log_in;
using testing::login_of;

TEST(OnlineUsers, OneRecordPerUserWithTheTotalShareCount) {
  // The same users on a registry without a share index and on one with.
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with a share index" : "without a share index");
    testing::SharedFiles files;
    auto registry = SessionRegistry::create({.share_index = indexed ? files.index : nullptr});
    auto first_login = login_of("ann", kLevelUser, 1);
    auto a = log_in(*registry, first_login);
    auto port_login = login_of("ann", kLevelUser, 1);
    port_login.identity.data_port = 6699;
    port_login.identity.link_speed = 8;
    auto b = log_in(*registry, port_login);
    ASSERT_TRUE(log_in(*registry, login_of("Bob")));
    ASSERT_TRUE(registry->reserve_session_name("pending", SessionId::random()));
    files.share_count(a->key, "ann", 10);
    files.share_count(b->key, "ann", 5);

    auto records = snapshot_online_users(*registry).value();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].nick, "Bob");
    EXPECT_EQ(records[1].link_speed, 8);  // the terminal with the data port
    EXPECT_EQ(records[0].share_count, 0u);
    if (!indexed) {
      EXPECT_EQ(records[1].share_count, 0u);  // nothing counts it
      continue;
    }
    EXPECT_EQ(records[1].share_count, 15u);
    EXPECT_EQ(snapshot_online_user(*registry, "ANN").value()->share_count, 15u);
    EXPECT_FALSE(snapshot_online_user(*registry, "pending").value().has_value());
  }
}

TEST(OnlineUsers, UserPagesTakeOnlyThePagesTerminalsAndCountTheirShares) {
  testing::SharedFiles files;
  auto registry = SessionRegistry::create({.share_index = files.index});
  auto ann = log_in(*registry, login_of("ann", kLevelUser, 1));
  auto ann_again = log_in(*registry, login_of("ANN", kLevelUser, 1));
  auto bob = log_in(*registry, login_of("bob"));
  ASSERT_TRUE(log_in(*registry, login_of("cid")));
  ASSERT_TRUE(ann && ann_again && bob);
  files.share_count(ann->key, "ann", 3);
  files.share_count(ann_again->key, "ANN", 4);
  files.share_count(bob->key, "bob", 9);

  auto first = page_online_users(*registry, std::nullopt, 2, std::nullopt).value();
  EXPECT_EQ(first.total, 3u);
  EXPECT_TRUE(first.more);
  ASSERT_EQ(first.rows.size(), 3u);  // both of ann's terminals, then bob's
  EXPECT_EQ(first.share_counts[0], 7u);
  EXPECT_EQ(first.share_counts[1], 7u);
  EXPECT_EQ(first.rows[2].nick, "bob");
  EXPECT_EQ(first.share_counts[2], 9u);
  EXPECT_EQ(first.muzzled.size(), 2u);
  EXPECT_TRUE(first.muzzled.contains("ann") && first.muzzled.contains("bob"));

  const std::string after_bob = terminal_key_text("bob", first.rows[2].session_id);
  auto rest = page_online_users(*registry, after_bob, 2, std::nullopt).value();
  ASSERT_EQ(rest.rows.size(), 1u);
  EXPECT_EQ(rest.rows[0].nick, "cid");
  EXPECT_EQ(rest.share_counts[0], 0u);  // the store does not know it
  EXPECT_FALSE(rest.more);

  auto matching = page_online_users(*registry, std::nullopt, 5, std::string("?i?")).value();
  EXPECT_EQ(matching.total, 1u);
  ASSERT_EQ(matching.rows.size(), 1u);
  EXPECT_EQ(matching.rows[0].nick, "cid");
}

// The shares sort's keys: each user's terminals summed through the index,
// a user the index does not know at 0; without an index, every user at 0.
TEST(OnlineUsers, TheSharesOrderCountsEveryTerminalOfEachUser) {
  struct Users {
    std::shared_ptr<SessionRegistry> registry;
    std::vector<SessionKey> keys;  // ann, ANN, bob, cid
  };
  auto users_on = [](std::shared_ptr<ShareIndex> index) {
    Users users{SessionRegistry::create({.share_index = std::move(index)}), {}};
    auto ann_login = login_of("ann", kLevelUser, 1);
    auto bob_login = login_of("bob");
    auto ann_again_login = ann_login;
    ann_again_login.identity.nick = "ANN";
    for (const auto& login : {ann_login, ann_again_login, bob_login, login_of("cid")}) {
      auto logged_in = log_in(*users.registry, login);
      EXPECT_TRUE(logged_in);
      if (logged_in) users.keys.push_back(logged_in->key);
    }
    return users;
  };

  auto unindexed = users_on(nullptr);
  ASSERT_EQ(unindexed.keys.size(), 4u);
  auto unindexed_groups = group_online_users(*unindexed.registry, std::nullopt).value();
  ASSERT_EQ(unindexed_groups.heads.size(), 3u);  // ann, bob, cid in key order
  EXPECT_EQ(first_terminal_share_counts(*unindexed.registry, unindexed_groups).value(),
            (std::vector<std::uint64_t>{0, 0, 0}));

  testing::SharedFiles files;
  auto users = users_on(files.index);
  ASSERT_EQ(users.keys.size(), 4u);
  auto& registry = users.registry;
  files.share_count(users.keys[0], "ann", 3);
  files.share_count(users.keys[1], "ANN", 4);
  files.share_count(users.keys[3], "cid", 1);
  auto groups = group_online_users(*registry, std::nullopt).value();
  ASSERT_EQ(groups.heads.size(), 3u);
  EXPECT_EQ(first_terminal_share_counts(*registry, groups).value(), (std::vector<std::uint64_t>{7, 0, 1}));

  auto matching = group_online_users(*registry, std::string("?i?")).value();
  EXPECT_EQ(first_terminal_share_counts(*registry, matching).value(), (std::vector<std::uint64_t>{1}));
  // A listed user's terminals end where the next user's begin, listed or
  // not: bob and cid, filtered out, add nothing to ann's count.
  auto ann_only = group_online_users(*registry, std::string("a*")).value();
  ASSERT_EQ(ann_only.heads.size(), 1u);
  EXPECT_EQ(first_terminal_share_counts(*registry, ann_only).value(), (std::vector<std::uint64_t>{7}));
}

// More terminals than the store counts in one statement (256): each user's
// count is the sum over its terminals, across the chunk boundaries.
TEST(OnlineUsers, TheSharesOrderSumsEveryTerminalOfEveryUser) {
  testing::SharedFiles files;
  auto registry = SessionRegistry::create({.share_index = files.index});
  std::vector<testing::TestTerminal> terminals;
  constexpr int kUsers = 150;
  for (int user = 0; user < kUsers; ++user) {
    for (int terminal = 0; terminal < 2; ++terminal) {
      auto logged_in =
          log_in(*registry, login_of("user" + std::to_string(user), kLevelUser, static_cast<std::uint8_t>(user + 1)));
      ASSERT_TRUE(logged_in);
      files.share_count(logged_in->key, "user" + std::to_string(user), static_cast<std::uint64_t>(user % 7 + terminal));
      terminals.push_back(std::move(*logged_in));
    }
  }
  auto groups = group_online_users(*registry, std::nullopt).value();
  auto counts = first_terminal_share_counts(*registry, groups).value();
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kUsers));
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::string nick = groups.terminals[groups.heads[i]].summary->nick.str();
    const std::uint64_t user = std::stoull(nick.substr(4));
    EXPECT_EQ(counts[i], user % 7 * 2 + 1) << nick;
  }
}

TEST(OnlineUsers, MinimumShareCandidatesAreLowLevelUsersPastTheGrace) {
  brellix::testing::ManualClock clock;
  auto registry = SessionRegistry::create(RegistryOptions{std::nullopt, &clock});
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
  ASSERT_TRUE(log_in(*registry, login_of("low")));
  ASSERT_TRUE(log_in(*registry, login_of("mod", kLevelModerator, 2)));
  EXPECT_TRUE(list_min_share_candidates(*registry, now + 60, 60).value().empty());  // equal is not past
  auto candidates = list_min_share_candidates(*registry, now + 61, 60).value();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].nick, "low");
  EXPECT_EQ(candidates[0].keys.size(), 1u);
}

}  // namespace
}  // namespace brellix::registry

#include "features/points/point_share_block.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "features/sharing/share_step.h"
#include "features/points/share_totals.h"
#include "persistence/accounts/friends.h"
#include "points/point_repository.h"
#include "server/shares/share_test_support.h"
#include "shares/share_store.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

using Kind = PointBlockDecision::Kind;
constexpr std::uint64_t kMiB = 1 << 20;

settings::PointBlockSettings block(bool count_on, std::uint64_t files, bool size_on, std::uint64_t size,
                                   settings::PointSizeUnit unit, settings::PointBlockCombination combination) {
  settings::PointBlockSettings b;
  b.share_count = {count_on, files};
  b.share_size = {size_on, size, unit};
  b.combination = combination;
  return b;
}

TEST(PointShareBlockDecisionTest, ThresholdsAndCombinations) {
  using settings::PointBlockCombination;
  using settings::PointSizeUnit;
  struct Case {
    settings::PointBlockSettings block;
    ShareTotals shared;
    PointBlockDecision expected;
  };
  const std::uint64_t ten_gb = 10 * 1024 * kMiB;
  const Case cases[] = {
      // Both thresholds off.
      {block(false, 1000, false, 10, PointSizeUnit::Gb, PointBlockCombination::Or), {0, 0}, {Kind::NotBlocked}},
      // Files only: 999 of 1000.
      {block(true, 1000, false, 10, PointSizeUnit::Gb, PointBlockCombination::Or),
       {999, 5 * kMiB},
       {Kind::BlockedFiles, 999, 1000, 5, 10240}},
      {block(true, 1000, false, 10, PointSizeUnit::Gb, PointBlockCombination::Or), {1000, 0}, {Kind::NotBlocked}},
      // "or": files win when both are short; size alone otherwise.
      {block(true, 1000, true, 10, PointSizeUnit::Gb, PointBlockCombination::Or),
       {10, kMiB},
       {Kind::BlockedFiles, 10, 1000, 1, 10240}},
      {block(true, 1000, true, 10, PointSizeUnit::Gb, PointBlockCombination::Or),
       {5000, ten_gb - 1},
       {Kind::BlockedSize, 5000, 1000, 10239, 10240}},
      {block(true, 1000, true, 10, PointSizeUnit::Gb, PointBlockCombination::Or), {5000, ten_gb}, {Kind::NotBlocked}},
      // "and": both short, or nothing.
      {block(true, 1000, true, 10, PointSizeUnit::Gb, PointBlockCombination::And),
       {10, kMiB},
       {Kind::BlockedBoth, 10, 1000, 1, 10240}},
      {block(true, 1000, true, 10, PointSizeUnit::Gb, PointBlockCombination::And), {5000, kMiB}, {Kind::NotBlocked}},
      {block(false, 1000, true, 20, PointSizeUnit::Mb, PointBlockCombination::And),
       {0, 19 * kMiB},
       {Kind::BlockedSize, 0, 1000, 19, 20}},
      // A requirement too large to count in bytes saturates: everybody is short.
      {block(false, 0, true, std::numeric_limits<std::uint64_t>::max() / 2, PointSizeUnit::Gb,
             PointBlockCombination::Or),
       {0, std::numeric_limits<std::uint64_t>::max() - 1},
       {Kind::BlockedSize, 0, 0, (std::numeric_limits<std::uint64_t>::max() - 1) >> 20,
        std::numeric_limits<std::uint64_t>::max()}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decide_point_share_block(cases[i].block, cases[i].shared), cases[i].expected) << "case " << i;
  }
}

class PointShareBlockTest : public testing::HandlersTest {
 protected:
  void SetUp() override {
    HandlersTest::SetUp();
    auto stored = points::read_points_settings(*database_);
    ASSERT_TRUE(stored);
    auto settings = stored->settings;
    settings.enabled = true;
    settings.search_block = block(true, 1000, false, 10, settings::PointSizeUnit::Gb,
                                  settings::PointBlockCombination::Or);
    ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, settings));
    shares_.emplace(store_.store, registry_);
  }

  // Stores `files` counted one-byte files for the terminal.
  void share(const testing::DatabaseTerminal& terminal, std::string owner, int files) {
    std::vector<shares::SpoolEntry> list;
    for (int i = 0; i < files; ++i) list.push_back(shares::test::add("f" + std::to_string(i) + ".mp3", 1));
    shares::test::seed(store_.store, share_identity_of_terminal(terminal.key), std::move(owner), std::move(list));
  }

  PointBlockDecision check(const testing::DatabaseTerminal& terminal, std::optional<std::string> exempt = std::nullopt) {
    return run(check_point_share_block(runtime(), terminal.key, PointBlockSelector::SearchBlock, std::move(exempt),
                                       &*shares_));
  }

  shares::test::TempShareStore store_;
  std::optional<ShareTotalsReader> shares_;
};

TEST_F(PointShareBlockTest, ModeratorsFriendsAndTheExemptNameAreNeverBlocked) {
  auto user = log_in("usr", registry::kLevelUser);
  share(user, "usr", 999);
  auto rich = log_in("rich", registry::kLevelUser);
  share(rich, "rich", 1000);
  auto mod = log_in("mod", registry::kLevelModerator);
  add_account("pal", 1, 9);
  auto pal = log_in("pal", registry::kLevelUser, 0, protocol::Encoding::Cp932, 9);
  persistence::Blob pal_id(16, 0);
  pal_id[0] = 0x42;
  pal_id[15] = 9;
  ASSERT_TRUE(persistence::set_friend_account(*database_, pal_id, true));

  EXPECT_EQ(check(user).kind, Kind::BlockedFiles);
  EXPECT_EQ(check(rich).kind, Kind::NotBlocked);
  EXPECT_EQ(check(mod).kind, Kind::NotBlocked);
  EXPECT_EQ(check(pal).kind, Kind::NotBlocked);
  EXPECT_EQ(check(user, "USR").kind, Kind::NotBlocked);
  EXPECT_EQ(check(user, "other").kind, Kind::BlockedFiles);
  // Browse-queue thresholds are their own (off by default).
  EXPECT_EQ(run(check_point_share_block(runtime(), user.key, PointBlockSelector::BrowseQueueBlock, std::nullopt,
                                        &*shares_))
                .kind,
            Kind::NotBlocked);
}

TEST_F(PointShareBlockTest, UnreadableStateIsUndecided) {
  auto user = log_in("usr", registry::kLevelUser);
  EXPECT_EQ(run(check_point_share_block(runtime(), user.key, PointBlockSelector::SearchBlock, std::nullopt, nullptr))
                .kind,
            Kind::Undecided);
  auto gone = registry::SessionKey{};
  EXPECT_EQ(run(check_point_share_block(runtime(), gone, PointBlockSelector::SearchBlock, std::nullopt, &*shares_))
                .kind,
            Kind::Undecided);
  // A share store that cannot be read.
  shares::close_share_store(store_.store);
  EXPECT_EQ(check(user).kind, Kind::Undecided);
  // Without a database nothing is blocked.
  features::CommandRuntimeBuilder bare;
  EXPECT_EQ(run(check_point_share_block(bare.build(), user.key, PointBlockSelector::SearchBlock, std::nullopt,
                                        &*shares_))
                .kind,
            Kind::NotBlocked);
}

TEST_F(PointShareBlockTest, ABlockWithNoThresholdOnReadsNothingAboutTheUser) {
  auto user = log_in("usr", registry::kLevelUser);
  // The browse-queue thresholds are off: neither the totals nor the session
  // are read, so a closed share store, a session that is gone and a missing
  // reader do not matter.
  shares::close_share_store(store_.store);
  EXPECT_EQ(run(check_point_share_block(runtime(), user.key, PointBlockSelector::BrowseQueueBlock, std::nullopt,
                                        &*shares_))
                .kind,
            Kind::NotBlocked);
  EXPECT_EQ(run(check_point_share_block(runtime(), registry::SessionKey{}, PointBlockSelector::BrowseQueueBlock,
                                        std::nullopt, nullptr))
                .kind,
            Kind::NotBlocked);
  // The search block's file threshold is on: the same user is read, and the
  // failed read leaves it undecided.
  EXPECT_EQ(check(user).kind, Kind::Undecided);
}

TEST_F(PointShareBlockTest, RemoteSearchBlockCountsFilesAndExemptsFriendsOnly) {
  add_account("member", 1, 3);
  add_account("pal", 1, 9);
  persistence::Blob pal_id(16, 0);
  pal_id[0] = 0x42;
  pal_id[15] = 9;
  ASSERT_TRUE(persistence::set_friend_account(*database_, pal_id, true));
  struct Case {
    std::string nick;
    std::uint64_t level;
    std::uint64_t files;
    bool blocked;
  };
  const Case cases[] = {
      {"guest", 1, 999, true},      // no account: blocked
      {"member", 1, 5, true},       // an account that is no friend: blocked
      {"pal", 1, 5, false},         // a registered friend
      {"guest", 1, 1000, false},    // enough files
      {"guest", 2, 0, false},       // Moderator and above
      {"guest", 0, 0, true},        // a Leech is counted like a User
  };
  for (const auto& c : cases) {
    auto shortfall = run(check_remote_search_block(runtime(), c.nick, c.level, c.files));
    EXPECT_EQ(shortfall.has_value(), c.blocked) << c.nick << " " << c.level << " " << c.files;
    if (shortfall) {
      EXPECT_EQ(shortfall->shared_files, c.files);
      EXPECT_EQ(shortfall->required_files, 1000u);
    }
  }
  // The rule switched off blocks nobody.
  auto stored = points::read_points_settings(*database_);
  ASSERT_TRUE(stored);
  auto settings = stored->settings;
  settings.search_block.share_count.enabled = false;
  ASSERT_TRUE(points::write_points_settings(*database_, stored->revision, settings));
  EXPECT_FALSE(run(check_remote_search_block(runtime(), "guest", 1, 0)));
}

}  // namespace
}  // namespace brellix::features

#include "shares/share_queries.h"

#include <gtest/gtest.h>

#include "share_test_support.h"

namespace brellix::shares {
namespace {

using namespace test;
using Class = ShareStorageClass;

struct Queries : ::testing::Test {
  TempShareStore temp;
  const ShareSessionIdentity a1 = identity(1);
  const ShareSessionIdentity a2 = identity(2);
  const ShareSessionIdentity b = identity(3);

  void SetUp() override {
    // alice offers X from a1; a2 holds it as a duplicate; U is not counted.
    seed(temp.store, a1, "alice", {add("X", 100), add("Y", 5, true, MediaKind{2})});
    seed(temp.store, a2, "alice", {add("X", 100), add("U", 7, false)});
    seed(temp.store, b, "bob", {add("Z", 9)});
  }

  // Attaches a root to a session's file through the writer's own request.
  void attach(const ShareSessionIdentity& id, std::string name, std::int64_t size, const ShareRoot& root) {
    auto writer = open_share_writer(temp.store);
    ASSERT_TRUE(writer.has_value());
    ShareWriterBody body = AttachRootsRequest{id, {{std::move(name), size, root}}, nullptr};
    ASSERT_TRUE(apply_writer_request(**writer, body, ApplyInputs{}).has_value());
  }
};

TEST_F(Queries, WatermarkAndBrowse) {
  EXPECT_EQ(read_share_watermark(temp.store).value(), 5u);
  auto rows = browse_shares(temp.store, a1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (ShareBrowseRow{1, "X", 100, 0, 128, 44100, 200}));
  EXPECT_EQ((*rows)[1], (ShareBrowseRow{2, "Y", 5, 3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(browse_shares(temp.store, a2)->empty()) << "a duplicate and an uncounted file are not browsed";
  EXPECT_TRUE(browse_shares(temp.store, identity(99))->empty());
}

TEST(QueriesEmpty, WatermarkOfAnEmptyStoreIsZero) {
  TempShareStore temp;
  EXPECT_EQ(read_share_watermark(temp.store).value(), 0u);
  EXPECT_EQ(read_link_sync_totals(temp.store).value(), (ShareTotals{0, 0}));
}

TEST_F(Queries, HoldersRootsAndSizes) {
  auto holders = find_share_holders(temp.store, "alice", "X");
  ASSERT_TRUE(holders.has_value());
  EXPECT_EQ(holders->size(), 2u) << "a duplicate copy is a holder too";
  EXPECT_TRUE(find_share_holders(temp.store, "alice", "x")->empty());

  EXPECT_EQ(find_holder_root(temp.store, "alice", "X").value(), std::nullopt);
  ShareRoot root{};
  root.fill(0x5A);
  attach(a2, "X", 100, root);
  EXPECT_EQ(find_holder_root(temp.store, "alice", "X").value(), root) << "only the newer session is rooted";

  EXPECT_EQ(lookup_share_size(temp.store, a2, "U").value(), 7u);
  EXPECT_EQ(lookup_share_size(temp.store, a1, "y").value(), std::nullopt);

  // By root: bob sees alice's visible copy once; alice sees nothing of her own.
  auto found = find_shares_by_root(temp.store, root, "bob", 0, 10);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->rows.size(), 1u);
  EXPECT_EQ(found->rows[0].session, a1);
  EXPECT_EQ(found->rows[0].root, root);
  EXPECT_EQ(found->next_cursor, 1u);
  EXPECT_TRUE(find_shares_by_root(temp.store, root, "alice", 0, 10)->rows.empty());
}

TEST_F(Queries, RootPagingLimitsAreChecked) {
  ShareRoot root{};
  auto cursor = find_shares_by_root(temp.store, root, "bob", 1ULL << 63, 10);
  ASSERT_FALSE(cursor.has_value());
  EXPECT_EQ(cursor.error(), ShareStoreError::storage("convert-find-cursor", Class::Transaction));
  EXPECT_EQ(temp.store.health(), Class::Transaction);
}

TEST_F(Queries, Counts) {
  std::vector<ShareSessionIdentity> sessions = {a1, a2, b};
  for (std::uint64_t generation = 1; generation <= 254; ++generation) sessions.push_back(identity(7, generation));
  ASSERT_EQ(sessions.size(), 257u) << "two chunks: 256 and 1";
  sessions.back() = b;
  sessions[2] = identity(200);
  // The sessions the store knows, once each, in the order asked.
  auto counts = read_generation_counts(temp.store, sessions);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (GenerationCounts{{a1, 2}, {a2, 0}, {b, 1}}));
  EXPECT_TRUE(read_generation_counts(temp.store, {})->empty());

  EXPECT_EQ(read_generation_totals(temp.store, a1).value(), (ShareTotals{2, 105}));
  EXPECT_EQ(read_generation_totals(temp.store, a2).value(), (ShareTotals{0, 0}));
  EXPECT_EQ(read_link_sync_totals(temp.store).value(), (ShareTotals{3, 114}));
  auto blocked = read_blocked_counts(temp.store);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(*blocked, (BlockedCounts{{a2.instance, 1}}));
}

// Three chunks (256, 256 and 1 keys): the keys the store knows sit in the
// second full chunk and in the last, so a chunk answered with the keys of
// an earlier one shows.
TEST_F(Queries, CountsOfKeysInALaterChunk) {
  std::vector<ShareSessionIdentity> sessions;
  for (std::uint64_t generation = 1; generation <= 513; ++generation) sessions.push_back(identity(7, generation));
  sessions[300] = a1;
  sessions[511] = b;
  sessions[512] = a2;
  auto counts = read_generation_counts(temp.store, sessions);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, (GenerationCounts{{a1, 2}, {b, 1}, {a2, 0}}));
}

TEST_F(Queries, CountsOrLogOnAnUnhealthyStore) {
  mark_share_storage_unhealthy(temp.store, Class::Io);
  ::testing::internal::CaptureStderr();
  auto counts = read_share_counts_or_log(temp.store, {a1});
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(counts.has_value());
  EXPECT_NE(lines.find("BRELLIX_SHARE_COUNT_DEGRADED read-share-counts error_id=share-storage-io"), std::string::npos);
}

}  // namespace
}  // namespace brellix::shares

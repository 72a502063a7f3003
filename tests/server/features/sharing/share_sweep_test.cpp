// The minimum-share sweep exemption and the guard that forgets a session.
#include "features/sharing/share_sweep.h"

#include <gtest/gtest.h>

#include "testkit/command_runtime_fixture.h"

namespace brellix::features {
namespace {

registry::SessionKey key_of(std::uint8_t n) {
  registry::SessionKey key;
  key.session_id.bytes[0] = n;
  return key;
}

TEST(ShareSweep, UploadsInProgressSpareTheUser) {
  ShareTrackingTables tables;
  auto upload = std::make_shared<UploadState>();
  (*tables.uploads.lock())->emplace(key_of(1), upload);
  EXPECT_FALSE(share_sweep_exempt(tables, key_of(1), 0, 0, 1000, 60));
  upload->pending = 2;
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(1), 0, 0, 1000, 60));
  upload->pending = 0;
  **upload->session.write() = ShareSessionProgress{false, 10, 9};
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(1), 0, 0, 1000, 60));
  **upload->session.write() = ShareSessionProgress{false, 10, 10};
  EXPECT_FALSE(share_sweep_exempt(tables, key_of(1), 0, 0, 1000, 60));
  **upload->session.write() = ShareSessionProgress{true, 10, 10};
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(1), 0, 0, 1000, 60));
}

TEST(ShareSweep, ChangingCountsSpareOnlyAYoungEntry) {
  ShareTrackingTables tables;
  (*tables.changes.lock())->emplace(key_of(1), ShareChange{0, 0, 1000, 1000});
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(1), 5, 50, 1003, 60));   // changed, 3 s old
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(1), 6, 60, 1009, 60));   // changed, 9 s old
  EXPECT_FALSE(share_sweep_exempt(tables, key_of(1), 7, 70, 1010, 60));  // changed, 10 s old
  // Counts unchanged for longer than the grace period.
  (*tables.changes.lock())->insert_or_assign(key_of(2), ShareChange{5, 5, 1000, 1000});
  EXPECT_FALSE(share_sweep_exempt(tables, key_of(2), 5, 5, 1005, 3));
  EXPECT_TRUE(share_sweep_exempt(tables, key_of(2), 5, 5, 1002, 3));
  EXPECT_FALSE(share_sweep_exempt(tables, key_of(3), 5, 5, 1002, 3));  // no entry
}

// Pending batches count in the upload table; forgetting the key drops it
// from both tables, and a second forget, or a batch that outlives the
// first, finds nothing to change.
TEST(ShareSweep, TrackingCountsPendingBatchesAndForgetsItsKey) {
  auto tables = std::make_shared<ShareTrackingTables>();
  (*tables->changes.lock())->emplace(key_of(2), ShareChange{0, 0, 1000, 1000});
  std::optional<session_command::SharePendingHandle> outliving;
  const ShareTracking tracking(tables);
  (*tables->changes.lock())->emplace(key_of(1), ShareChange{5, 5, 0, 0});
  {
    auto batch = tracking.begin_pending_upload(key_of(1), true);
    EXPECT_TRUE(share_sweep_exempt(*tables, key_of(1), 5, 5, 1000, 60));
  }
  EXPECT_FALSE(share_sweep_exempt(*tables, key_of(1), 5, 5, 1000, 60));
  outliving.emplace(tracking.begin_pending_upload(key_of(1), false));
  EXPECT_TRUE(share_sweep_exempt(*tables, key_of(1), 5, 5, 1000, 60));
  tracking.forget(key_of(1));
  tracking.forget(key_of(1));
  EXPECT_TRUE((*tables->uploads.lock())->empty());
  auto changes = tables->changes.lock();
  EXPECT_FALSE((*changes)->contains(key_of(1)));
  EXPECT_TRUE((*changes)->contains(key_of(2)));  // another session's entry stays
}

class SharePrune : public testing::EffectsTest {};

TEST_F(SharePrune, OldChangesAndUploadsOfGoneSessionsAreDropped) {
  ShareTrackingTables tables;
  (*tables.changes.lock())->emplace(key_of(1), ShareChange{0, 0, 999, 999});
  (*tables.changes.lock())->emplace(key_of(2), ShareChange{0, 0, 1000, 1000});
  (*tables.changes.lock())->emplace(key_of(3), ShareChange{0, 0, 1005, 1005});  // a clock step back
  auto live = log_in("live", 1);
  auto left = log_in("left", 1);
  (*tables.uploads.lock())->emplace(live.key, std::make_shared<UploadState>());
  (*tables.uploads.lock())->emplace(left.key, std::make_shared<UploadState>());
  (*tables.uploads.lock())->emplace(key_of(9), std::make_shared<UploadState>());  // never logged in
  left.open->store(false);

  prune_share_tracking(tables, *registry_, 1000, 0);
  auto changes = tables.changes.lock();
  EXPECT_FALSE((*changes)->contains(key_of(1)));
  EXPECT_TRUE((*changes)->contains(key_of(2)));
  EXPECT_TRUE((*changes)->contains(key_of(3)));
  auto uploads = tables.uploads.lock();
  EXPECT_EQ((*uploads)->size(), 1u);
  EXPECT_TRUE((*uploads)->contains(live.key));
}

}  // namespace
}  // namespace brellix::features

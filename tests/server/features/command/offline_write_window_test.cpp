// The per-sender minute window of offline-message writes.
#include "features/command/offline_write_window.h"
#include "server/features/command/offline_write_window_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::features {
namespace {

using std::chrono::seconds;

const runtime::SteadyTime kStart{seconds(1000)};

TEST(OfflineWriteWindow, TwentyWritesAMinutePerSender) {
  OfflineWriteWindow window;
  for (std::uint32_t i = 0; i < kOfflineWritesPerMinute; ++i) EXPECT_TRUE(window.admit("Alice", kStart)) << i;
  EXPECT_FALSE(window.admit("alice", kStart + seconds(59)));  // the same sender in other capitals
  EXPECT_FALSE(window.admit("ALICE", kStart + seconds(30)));
  EXPECT_TRUE(window.admit("bob", kStart + seconds(59)));
  // The minute began with the first counted write; a refused write starts none.
  EXPECT_TRUE(window.admit("alice", kStart + seconds(60)));
  for (std::uint32_t i = 1; i < kOfflineWritesPerMinute; ++i) EXPECT_TRUE(window.admit("alice", kStart + seconds(61)));
  EXPECT_FALSE(window.admit("alice", kStart + seconds(119)));
}

TEST(OfflineWriteWindow, TheTableStaysBounded) {
  OfflineWriteWindow window(3);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(window.admit("s" + std::to_string(i), kStart));
  EXPECT_EQ(OfflineWriteWindowTesting::tracked(window), 3u);
  // Senders whose minute has passed are forgotten before anyone else.
  EXPECT_TRUE(window.admit("late", kStart + seconds(60)));
  EXPECT_EQ(OfflineWriteWindowTesting::tracked(window), 1u);
  // A full table gives up the sender whose minute began first.
  OfflineWriteWindow small(2);
  for (std::uint32_t i = 0; i < kOfflineWritesPerMinute; ++i) ASSERT_TRUE(small.admit("first", kStart));
  EXPECT_TRUE(small.admit("second", kStart + seconds(1)));
  EXPECT_FALSE(small.admit("first", kStart + seconds(2)));
  EXPECT_TRUE(small.admit("third", kStart + seconds(3)));
  EXPECT_EQ(OfflineWriteWindowTesting::tracked(small), 2u);
  EXPECT_TRUE(small.admit("first", kStart + seconds(4)));
}

// Instants from other threads may come slightly out of order: an entry that
// outlived its minute behind a younger one still starts a new minute.
TEST(OfflineWriteWindow, AnOutOfOrderInstantStillEndsTheMinute) {
  OfflineWriteWindow window;
  EXPECT_TRUE(window.admit("young", kStart + seconds(5)));
  for (std::uint32_t i = 0; i < kOfflineWritesPerMinute; ++i) ASSERT_TRUE(window.admit("old", kStart));
  EXPECT_FALSE(window.admit("old", kStart + seconds(59)));
  EXPECT_TRUE(window.admit("old", kStart + seconds(61)));
}

}  // namespace
}  // namespace brellix::features

#include "persistence/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testkit/released_threads.h"

namespace brellix::persistence {
namespace {

// Opening a connection sets the library up (its mutex entry among it).
void start_library() {
  auto connection = Connection::open(":memory:", kOpenReadWrite | kOpenCreate);
  ASSERT_TRUE(connection.has_value());
}

// SQLite's mutexes still exclude each other under contention, held briefly
// or longer than a taker retries; a recursive one is entered again by its
// holder without waiting for itself.
TEST(SqliteMutexTest, ContendedMutexesExcludeEachOther) {
  start_library();
  struct Case {
    int kind;
    const char* name;
  };
  constexpr Case kCases[] = {{SQLITE_MUTEX_FAST, "fast"}, {SQLITE_MUTEX_RECURSIVE, "recursive"}};
  for (const auto& c : kCases) {
    sqlite3_mutex* mutex = sqlite3_mutex_alloc(c.kind);
    ASSERT_NE(mutex, nullptr) << c.name;
    constexpr int kThreads = 6;
    constexpr int kRounds = 10000;
    std::uint64_t counter = 0;  // guarded by mutex
    testing::run_released_together(kThreads, [&](int t) {
      for (int round = 0; round < kRounds; ++round) {
        sqlite3_mutex_enter(mutex);
        if (c.kind == SQLITE_MUTEX_RECURSIVE) sqlite3_mutex_enter(mutex);
        const std::uint64_t seen = counter;
        // Real time on purpose: a long hold now and then (300 us) is the case.
        if ((round + t) % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        counter = seen + 1;
        if (c.kind == SQLITE_MUTEX_RECURSIVE) sqlite3_mutex_leave(mutex);
        sqlite3_mutex_leave(mutex);
      }
    });
    EXPECT_EQ(counter, static_cast<std::uint64_t>(kThreads) * kRounds) << c.name;
    sqlite3_mutex_free(mutex);
  }
}

}  // namespace
}  // namespace brellix::persistence

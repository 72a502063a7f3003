#include "platform/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace brellix::platform {
namespace {

// The bytes the heap holds in separately mapped blocks.
std::size_t mapped_bytes() { return ::mallinfo2().hblkhd; }

// An Argon2-sized work area allocated and freed again and again is mapped
// apart every time, so its pages go back to the system at each free instead
// of staying in the arena of the thread that used it last.
TEST(HeapTest, LargeBlocksStayMappedAfterOneIsFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's heap";
#endif
  ASSERT_TRUE(return_large_blocks_to_system());
  constexpr std::size_t kWorkArea = 19 * 1024 * 1024;
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = mapped_bytes();
    auto* block = static_cast<unsigned char*>(std::malloc(kWorkArea));
    ASSERT_NE(block, nullptr);
    std::memset(block, round + 1, kWorkArea);
    EXPECT_GE(mapped_bytes(), before + kWorkArea) << "round " << round;
    std::free(block);
    EXPECT_LT(mapped_bytes(), before + kWorkArea) << "round " << round;
  }
}

}  // namespace
}  // namespace brellix::platform

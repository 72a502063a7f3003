// The release of a worker thread's cached coroutine-frame blocks: a frame
// made after it gets a block of its own size, not a larger cached one.
#include "runtime/frame_cache.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>

namespace brellix::runtime {
namespace {

using boost::asio::detail::thread_info_base;
using FrameTag = thread_info_base::awaitable_frame_tag;

constexpr std::size_t kLargeFrame = 1000;
constexpr std::size_t kSmallFrame = 100;

// On a thread that runs `context`: a large frame ends (its block goes to the
// thread's cache), `between` runs, then a small frame is made. Answers the
// usable size of the small frame's block.
template <typename Between>
std::size_t small_frame_block_after_large(Between between) {
  boost::asio::io_context context;
  std::size_t usable = 0;
  boost::asio::post(context, [&] {
    thread_info_base* thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
    ASSERT_NE(thread, nullptr);
    void* large = thread_info_base::allocate(FrameTag(), thread, kLargeFrame);
    thread_info_base::deallocate(FrameTag(), thread, large, kLargeFrame);
    between();
    void* small = thread_info_base::allocate(FrameTag(), thread, kSmallFrame);
    usable = malloc_usable_size(small);
    thread_info_base::deallocate(FrameTag(), thread, small, kSmallFrame);
  });
  context.run();
  return usable;
}

TEST(FrameCache, AFrameMadeAfterTheReleaseGetsABlockOfItsOwnSize) {
  // Without the release the small frame takes the large cached block: the
  // waste that a long-parked frame would keep.
  EXPECT_GE(small_frame_block_after_large([] {}), kLargeFrame);
  EXPECT_LT(small_frame_block_after_large([] { release_cached_frames(); }), 2 * kSmallFrame);
}

}  // namespace
}  // namespace brellix::runtime

#include "runtime/frame_cache.h"

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace brellix::runtime {

namespace {

using boost::asio::detail::thread_info_base;
using FrameTag = thread_info_base::awaitable_frame_tag;

// Asio records a cached block's size in one byte of chunks (8 bytes with
// io_uring, else 4), so no cached block is larger than this; asking for one
// byte more finds none that fits, and Asio then frees one of the cached
// blocks before it allocates.
#if defined(BOOST_ASIO_HAS_IO_URING)
constexpr std::size_t kChunk = 8;
#else
constexpr std::size_t kChunk = 4;
#endif
constexpr std::size_t kLargerThanAnyCached = 255 * kChunk + 1;

}  // namespace

void release_cached_frames() {
  thread_info_base* thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  for (int slot = FrameTag::begin_mem_index; slot < FrameTag::end_mem_index; ++slot) {
    void* block = thread_info_base::allocate(FrameTag(), thread, kLargerThanAnyCached);
    // A block of this size is never cached again: it goes straight back to
    // the heap.
    thread_info_base::deallocate(FrameTag(), thread, block, kLargerThanAnyCached);
  }
}

}  // namespace brellix::runtime

#include "runtime/frame_cache.h"

#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace brellix::runtime {

namespace {

using boost::asio::detail::thread_info_base;
using FrameTag = thread_info_base::awaitable_frame_tag;

}  // namespace

void release_cached_frames() {
  thread_info_base* thread = boost::asio::detail::thread_context::top_of_thread_call_stack();
  if (thread == nullptr) return;
  for (int slot = FrameTag::begin_mem_index; slot < FrameTag::end_mem_index; ++slot) {
    // Every cached block fits one byte, so this takes one out of the cache
    // when any is left (else Asio makes a small one), and the block goes
    // straight back to the heap. Asking for a block larger than any cached
    // one would empty the cache too, but each such request is a large-bin
    // allocation, which first consolidates the heap's fast bins: on a busy
    // worker that was most of the cost of parking a session.
    void* block = thread_info_base::allocate(FrameTag(), thread, 1);
    boost::asio::aligned_delete(block);
  }
}

}  // namespace brellix::runtime

// The frame memory that Asio keeps per worker thread for coroutine frames.
// Asio hands a freed frame's block to the next frame that fits in it, of any
// smaller size; a session that parks for long would then keep a block sized
// for some earlier, larger frame. Used by the session loop before it parks.
// Acts on the calling thread's cache only; safe from any thread.
#pragma once

namespace brellix::runtime {

// Frees the blocks that the calling thread keeps for reuse by coroutine
// frames, so that the frames made next get blocks of their own size. Does
// nothing off an Asio worker thread.
void release_cached_frames();

}  // namespace brellix::runtime

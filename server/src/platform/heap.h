// The process heap's policy for large blocks. glibc raises its mmap threshold
// to the size of every large block it frees, so one large temporary would
// leave each worker thread's arena holding that much for the life of the
// process. A fixed threshold sends every block at or above it straight to the
// system and back again. (Argon2's work areas do not come from the heap: the
// password hashing keeps a few of its own.)
// Called once by the main function before any other thread starts.
#pragma once

#include <cstddef>

namespace brellix::platform {

// Blocks of 1 MiB and more are mapped apart; smaller ones (frames, buffers,
// the usual temporaries) stay in the arenas and are reused there.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Fixes the threshold at `kLargeBlockBytes`; false when the C library refuses.
bool return_large_blocks_to_system();

}  // namespace brellix::platform

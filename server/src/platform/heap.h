// The process heap's policy for large blocks. glibc raises its mmap threshold
// to the size of every large block it frees, so one large temporary would
// leave each worker thread's arena holding that much for the life of the
// process. A fixed threshold sends every block at or above it straight to the
// system and back again. (Argon2's work areas do not come from the heap: the
// password hashing keeps a few of its own.)
// Called once by the main function before any other thread starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace brellix::platform {

// Blocks of 1 MiB and more are mapped apart; smaller ones (frames, buffers,
// the usual temporaries) stay in the arenas and are reused there.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Freed space at the top of an arena is kept up to this much before it goes
// back to the system. Fixing the mmap threshold leaves glibc's trim threshold
// at 128 KiB, so an arena that grows and shrinks with the sessions it serves
// would hand pages back and fault them in again many times a second.
inline constexpr std::size_t kArenaKeepBytes = 64 * 1024 * 1024;

// An arena that must grow takes this much more than it needs at once.
inline constexpr std::size_t kArenaGrowthBytes = 4 * 1024 * 1024;

// Fixes the threshold at `kLargeBlockBytes` and the arenas' trim and growth
// steps; false when the C library refuses one of them.
bool return_large_blocks_to_system();

// Called once the server is up, on a thread that may block: start-up's
// temporaries are freed by then, and the heap's free pages go back to the
// system. True when the C library returned any. Safe on any thread while
// others run.
bool settle_after_start();

// Gives the heap's free pages back to the system once the process is quiet,
// from a thread of its own ("brellix-heap-trim"). The arenas keep what a
// burst of sessions or queued frames freed (in the middle of an arena, where
// no trim threshold reaches it); a trim lets the pages go and keeps the
// blocks. Once per interval the thread looks at the process's CPU time over
// the interval: below `quiet_share` of one processor it trims; a busier
// process reuses what it frees, and a trim would only cost it page faults
// and the arenas' locks (each held while the trim walks that arena).
// `on_quiet`, when given, runs on the same thread just before each trim:
// what else is kept only for a busy process goes back with the heap's pages.
// `on_tick`, when given, runs on the same thread once per interval, quiet or
// not: what is kept only while in use goes back after an interval without
// it, whatever else the process is busy with.
// Construct and destroy on one thread; the destructor stops and joins the
// thread.
class HeapTrimmer {
 public:
  HeapTrimmer(std::chrono::milliseconds interval, double quiet_share, std::function<void()> on_quiet = {},
              std::function<void()> on_tick = {});
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  ~HeapTrimmer();

 private:
  friend struct HeapTrimmerTesting;  // the tests' reader of the intervals and trims
  void run();

  std::chrono::milliseconds interval_;
  double quiet_share_;
  std::function<void()> on_quiet_;
  std::function<void()> on_tick_;
  mutable std::mutex mutex_;  // guards stopping_, ticks_ and trims_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t ticks_ = 0;
  std::uint64_t trims_ = 0;
  std::thread thread_;
};

}  // namespace brellix::platform

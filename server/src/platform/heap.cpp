#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "runtime/thread_name.h"

namespace brellix::platform {

bool return_large_blocks_to_system() {
  // Setting the threshold explicitly also turns off glibc's adjustment of it
  // and of the trim threshold.
  const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
  const bool kept = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaKeepBytes)) == 1;
  const bool padded = ::mallopt(M_TOP_PAD, static_cast<int>(kArenaGrowthBytes)) == 1;
  return mapped && kept && padded;
}

namespace {

// One mapping of /proc/self/smaps: its header line
// ("start-end perms offset dev inode path") and the fields that follow it.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool code = false;             // executable, not writable, a file's
  std::size_t resident = 0;      // Rss
  std::size_t anonymous = 1;     // Anonymous: pages written since mapped
};

bool parse_header(const std::string& line, Mapping& out) {
  unsigned long start = 0;
  unsigned long end = 0;
  char perms[5] = {};
  unsigned long offset = 0;
  unsigned dev_major = 0;
  unsigned dev_minor = 0;
  unsigned long inode = 0;
  int path_at = 0;
  if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %x:%x %lu %n", &start, &end, perms, &offset, &dev_major, &dev_minor,
                  &inode, &path_at) < 7) {
    return false;
  }
  out = Mapping{};
  out.start = start;
  out.end = end;
  // A file's mapping has an inode and a path; "[vdso]" and the like have
  // neither.
  const bool file = inode != 0 && path_at > 0 && static_cast<std::size_t>(path_at) < line.size() &&
                    line[static_cast<std::size_t>(path_at)] == '/';
  out.code = file && std::strcmp(perms, "r-xp") == 0 && end > start;
  return true;
}

// "Name:   123 kB" as bytes, when the line is that field.
bool parse_field(const std::string& line, const char* name, std::size_t& out) {
  const std::size_t length = std::strlen(name);
  if (line.compare(0, length, name) != 0) return false;
  unsigned long kb = 0;
  if (std::sscanf(line.c_str() + length, " %lu", &kb) != 1) return false;
  out = static_cast<std::size_t>(kb) * 1024;
  return true;
}

// Visits every executable file mapping with its resident and written bytes.
template <typename Visit>
void each_code_mapping(Visit visit) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  Mapping current;
  bool open = false;
  auto finish = [&] {
    if (open && current.code) visit(current);
    open = false;
  };
  while (std::getline(smaps, line)) {
    Mapping next;
    // Field lines start with a capitalised name; a header with an address.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0])) &&
        parse_header(line, next)) {
      finish();
      current = next;
      open = true;
      continue;
    }
    if (!open) continue;
    std::size_t value = 0;
    if (parse_field(line, "Rss:", value)) current.resident = value;
    else if (parse_field(line, "Anonymous:", value)) current.anonymous = value;
  }
  finish();
}

}  // namespace

SettledMemory settle_after_start() {
  SettledMemory settled;
  // A private code mapping with no written page (a debugger's breakpoint
  // would be one) holds only the file's own pages: unmapping them loses
  // nothing, and the next execution maps them from the page cache again.
  each_code_mapping([&](const Mapping& m) {
    if (m.resident == 0 || m.anonymous != 0) return;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0) {
      settled.code_bytes += m.resident;
    }
  });
  settled.heap_trimmed = ::malloc_trim(0) == 1;
  return settled;
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval, double quiet_share)
    : interval_(interval), quiet_share_(quiet_share), thread_([this] { run(); }) {}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::uint64_t HeapTrimmer::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

std::uint64_t HeapTrimmer::trims() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds::zero();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void HeapTrimmer::run() {
  runtime::set_current_thread_name("heap-trim");
  auto last_cpu = process_cpu_time();
  auto last_at = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    const auto cpu = process_cpu_time();
    const auto at = std::chrono::steady_clock::now();
    // The share is taken over the time that really passed, which a paused
    // or late thread makes longer than the interval.
    const double elapsed = std::chrono::duration<double, std::nano>(at - last_at).count();
    const double used = std::chrono::duration<double, std::nano>(cpu - last_cpu).count();
    const double interval = std::chrono::duration<double, std::nano>(interval_).count();
    const bool quiet = used < quiet_share_ * std::max(elapsed, interval);
    if (quiet) (void)::malloc_trim(0);
    // The trim's own time is not the process's work.
    last_cpu = process_cpu_time();
    last_at = std::chrono::steady_clock::now();
    lock.lock();
    ++ticks_;
    if (quiet) ++trims_;
  }
}

}  // namespace brellix::platform

// The data-root lock: one server process at a time uses a data root. The
// lock is an exclusive `flock` on `.brellix.lock` in the canonical data
// root, taken without blocking; the waiting form retries every 250 ms for
// about five seconds so that a copy that is just stopping can let go.
// The lock belongs to one owner; dropping the value closes the descriptor,
// which releases the lock. The lock file is never deleted, read or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace brellix::platform {

enum class DataRootLockErrorKind : std::uint8_t { Canonicalize, OpenLockFile, AlreadyLocked, Lock };

struct DataRootLockError {
  DataRootLockErrorKind kind = DataRootLockErrorKind::Lock;
  std::filesystem::path path;  // as passed (Canonicalize), the lock file, or the canonical root (AlreadyLocked)
  std::string error;           // the operating system's text; empty for AlreadyLocked
  int code = 0;                // the operating system's error number; 0 for AlreadyLocked
};

// "failed to canonicalize data root {path}: {error}", "failed to open lock
// file {path}: {error}", "data root is already locked: {path}", "failed to
// lock {path}: {error}".
std::string describe(const DataRootLockError& error);

class DataRootLock {
 public:
  DataRootLock(std::filesystem::path root, int descriptor) : root_(std::move(root)), descriptor_(descriptor) {}
  DataRootLock(DataRootLock&& other) noexcept;
  DataRootLock& operator=(DataRootLock&& other) noexcept;
  DataRootLock(const DataRootLock&) = delete;
  DataRootLock& operator=(const DataRootLock&) = delete;
  ~DataRootLock();

  const std::filesystem::path& root() const { return root_; }
  // Closes the lock file now; the value then holds nothing.
  void release();

 private:
  std::filesystem::path root_;
  int descriptor_ = -1;
};

inline constexpr std::string_view kDataRootLockFileName = ".brellix.lock";

std::expected<DataRootLock, DataRootLockError> try_lock_data_root(const std::filesystem::path& root);

// Sleeps between tries; tests pass one that advances a fake clock.
struct LockWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Retries while the answer is AlreadyLocked, every 250 ms, until more than
// four whole seconds have passed since the first try.
std::expected<DataRootLock, DataRootLockError> wait_for_data_root_lock(const std::filesystem::path& root,
                                                                       const LockWaitClock& clock = {});

}  // namespace brellix::platform

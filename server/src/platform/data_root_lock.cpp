#include "platform/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace brellix::platform {

std::string describe(const DataRootLockError& error) {
  const std::string path = error.path.string();
  switch (error.kind) {
    case DataRootLockErrorKind::Canonicalize:
      return "failed to canonicalize data root " + path + ": " + error.error;
    case DataRootLockErrorKind::OpenLockFile:
      return "failed to open lock file " + path + ": " + error.error;
    case DataRootLockErrorKind::AlreadyLocked:
      return "data root is already locked: " + path;
    case DataRootLockErrorKind::Lock:
      return "failed to lock " + path + ": " + error.error;
  }
  return "failed to lock " + path;
}

DataRootLock::DataRootLock(DataRootLock&& other) noexcept
    : root_(std::move(other.root_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

DataRootLock& DataRootLock::operator=(DataRootLock&& other) noexcept {
  if (this != &other) {
    release();
    root_ = std::move(other.root_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

DataRootLock::~DataRootLock() { release(); }

void DataRootLock::release() {
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

std::expected<DataRootLock, DataRootLockError> try_lock_data_root(const std::filesystem::path& root) {
  std::error_code code;
  std::filesystem::path canonical = std::filesystem::canonical(root, code);
  if (code) return std::unexpected(DataRootLockError{DataRootLockErrorKind::Canonicalize, root, code.message(), code.value()});
  const std::filesystem::path lock_path = canonical / kDataRootLockFileName;
  // Close-on-exec: a child must not inherit the lock, or a restarted copy
  // would wait on its own parent's descriptor.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(DataRootLockError{DataRootLockErrorKind::OpenLockFile, lock_path, std::strerror(error), error});
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(DataRootLockError{DataRootLockErrorKind::AlreadyLocked, canonical, {}});
    }
    return std::unexpected(DataRootLockError{DataRootLockErrorKind::Lock, lock_path, std::strerror(error), error});
  }
  return DataRootLock(std::move(canonical), fd);
}

std::expected<DataRootLock, DataRootLockError> wait_for_data_root_lock(const std::filesystem::path& root,
                                                                       const LockWaitClock& clock) {
  const auto start = clock.now();
  for (;;) {
    auto answer = try_lock_data_root(root);
    if (answer || answer.error().kind != DataRootLockErrorKind::AlreadyLocked) return answer;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
    if (elapsed.count() > 4) return answer;
    if (clock.sleep) {
      clock.sleep(std::chrono::milliseconds(250));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
}

}  // namespace brellix::platform

#include "bootstrap/share_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "support/text_codec.h"

namespace brellix::bootstrap {
namespace {

constexpr const char* kGuardName = "brellix-temp.lock";
constexpr const char* kRunLockName = "brellix.lock";

// Closes a descriptor when it goes away.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string error_text(int error) { return std::strerror(error); }

int lock_waiting(int fd, int mode) {
  int result = 0;
  do {
    result = ::flock(fd, mode);
  } while (result != 0 && errno == EINTR);
  return result;
}

bool is_lower_uuid(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_store_file(std::string_view name) {
  for (std::string_view base : {"shares.sqlite", "operations.sqlite"}) {
    if (name == base) return true;
    if (name.starts_with(base)) {
      const std::string_view suffix = name.substr(base.size());
      if (suffix == "-journal" || suffix == "-wal" || suffix == "-shm") return true;
    }
  }
  return false;
}

// The names in a folder, or the error of listing it.
std::expected<std::vector<std::string>, int> list_names(int directory) {
  const int copy = ::dup(directory);
  if (copy < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(error);
  return names;
}

struct Cleanup {
  CleanupSummary summary;

  void warn(std::string_view operation, std::string_view directory, std::string_view error) {
    ++summary.warning_count;
    std::fprintf(stderr, "BRELLIX_SHARE_TEMP_STALE_CLEANUP_WARNING operation=%.*s directory=%.*s error=%.*s\n",
                 static_cast<int>(operation.size()), operation.data(), static_cast<int>(directory.size()),
                 directory.data(), static_cast<int>(error.size()), error.data());
  }

  void examine(int root, const std::string& name) {
    Descriptor folder(::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      if (errno != ENOENT) warn("read-directory", name, error_text(errno));
      return;
    }
    auto names = list_names(folder.get());
    if (!names) {
      if (names.error() != ENOENT) warn("read-directory", name, error_text(names.error()));
      return;
    }
    enum class LockState : std::uint8_t { Absent, Present, Odd } lock_state = LockState::Absent;
    bool unknown = false;
    std::vector<std::string> stores;
    for (const auto& entry : *names) {
      if (entry == kRunLockName) {
        struct stat info {};
        if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
          lock_state = LockState::Present;
        } else {
          lock_state = LockState::Odd;
        }
      } else if (is_store_file(entry)) {
        stores.push_back(entry);
      } else {
        unknown = true;
      }
    }
    if (lock_state == LockState::Odd) {
      keep_unknown(name);
      return;
    }
    if (lock_state == LockState::Present) {
      Descriptor lock(::openat(folder.get(), kRunLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!lock) {
        if (errno != ENOENT) warn("open-lock", name, error_text(errno));
        return;
      }
      if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          ++summary.in_use;
        } else {
          warn("lock", name, error_text(errno));
        }
        return;
      }
    }
    std::optional<int> remove_error;
    for (const auto& store : stores) {
      if (::unlinkat(folder.get(), store.c_str(), 0) != 0 && errno != ENOENT && !remove_error) remove_error = errno;
    }
    if (remove_error) {
      if (lock_state == LockState::Absent) {
        ++summary.legacy_kept;
      } else {
        warn("remove-file", name, error_text(*remove_error));
      }
      return;
    }
    if (unknown) {
      keep_unknown(name);
      return;
    }
    if (lock_state == LockState::Present && ::unlinkat(folder.get(), kRunLockName, 0) != 0 && errno != ENOENT) {
      warn("remove-lock", name, error_text(errno));
      return;
    }
    if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) != 0) {
      warn("remove-directory", name, error_text(errno));
      return;
    }
    ++summary.removed;
  }

  void keep_unknown(const std::string& name) {
    ++summary.unknown_kept;
    std::fprintf(stderr, "BRELLIX_SHARE_TEMP_STALE_KEPT reason=unknown-files directory=%s\n", name.c_str());
  }
};

}  // namespace

ShareTempFolder::ShareTempFolder(ShareTempFolder&& other) noexcept
    : folder_(std::move(other.folder_)), lock_descriptor_(std::exchange(other.lock_descriptor_, -1)) {}

ShareTempFolder::~ShareTempFolder() {
  if (lock_descriptor_ >= 0) ::close(lock_descriptor_);
}

std::string describe(const ShareTempError& error) {
  return "share temporary storage I/O failed during " + error.step;
}

std::expected<ShareTempFolder, ShareTempError> create_share_temp_folder(const std::filesystem::path& temp_directory) {
  const std::filesystem::path root = temp_directory / kShareTempRootName;
  if (auto prepared = platform::prepare_private_directory(root); !prepared) {
    return std::unexpected(ShareTempError{"create-share-temp-root", prepared.error()});
  }
  Descriptor root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return std::unexpected(ShareTempError{"create-share-temp-root", error_text(errno)});
  Descriptor guard(::openat(root_fd.get(), kGuardName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!guard) return std::unexpected(ShareTempError{"open-share-temp-guard", error_text(errno)});
  if (lock_waiting(guard.get(), LOCK_EX) != 0) {
    return std::unexpected(ShareTempError{"lock-share-temp-guard", error_text(errno)});
  }
  auto name = support::uuid_v4_text();
  if (!name) return std::unexpected(ShareTempError{"create-share-temp-directory", "no random source"});
  if (::mkdirat(root_fd.get(), name->c_str(), 0700) != 0) {
    return std::unexpected(ShareTempError{"create-share-temp-directory", error_text(errno)});
  }
  Descriptor folder(::openat(root_fd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return std::unexpected(ShareTempError{"create-share-temp-lock", error_text(errno)});
  Descriptor lock(::openat(folder.get(), kRunLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(ShareTempError{"create-share-temp-lock", error_text(errno)});
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(ShareTempError{"lock-share-temp-directory", error_text(errno)});
  }
  (void)::flock(guard.get(), LOCK_UN);
  return ShareTempFolder(root / *name, lock.release());
}

CleanupSummary clean_stale_share_temp(const std::filesystem::path& temp_directory) {
  Cleanup cleanup;
  const std::filesystem::path root_path = temp_directory / kShareTempRootName;
  struct stat info {};
  if (::lstat(root_path.c_str(), &info) != 0) {
    if (errno != ENOENT) cleanup.warn("inspect-root", "-", error_text(errno));
    return cleanup.summary;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    cleanup.warn("inspect-root", "-", "not a plain directory");
    return cleanup.summary;
  }
  Descriptor root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    cleanup.warn("inspect-root", "-", error_text(errno));
    return cleanup.summary;
  }
  Descriptor guard(::openat(root.get(), kGuardName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!guard) {
    cleanup.warn("open-guard", "-", error_text(errno));
    return cleanup.summary;
  }
  auto names = list_names(root.get());
  if (!names) {
    cleanup.warn("read-root", "-", error_text(names.error()));
    return cleanup.summary;
  }
  for (const auto& name : *names) {
    if (!is_lower_uuid(name)) continue;
    struct stat entry {};
    if (::fstatat(root.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
    if (lock_waiting(guard.get(), LOCK_EX) != 0) {
      cleanup.warn("lock-guard", "-", error_text(errno));
      break;
    }
    cleanup.examine(root.get(), name);
    if (::flock(guard.get(), LOCK_UN) != 0) {
      cleanup.warn("unlock-guard", "-", error_text(errno));
      break;
    }
  }
  const auto& s = cleanup.summary;
  if (s.removed + s.in_use + s.legacy_kept + s.unknown_kept + s.warning_count > 0) {
    std::fprintf(stderr,
                 "BRELLIX_SHARE_TEMP_STALE_CLEANUP removed=%llu in_use=%llu legacy_kept=%llu unknown_kept=%llu "
                 "warning_count=%llu\n",
                 static_cast<unsigned long long>(s.removed), static_cast<unsigned long long>(s.in_use),
                 static_cast<unsigned long long>(s.legacy_kept), static_cast<unsigned long long>(s.unknown_kept),
                 static_cast<unsigned long long>(s.warning_count));
  }
  return cleanup.summary;
}

}  // namespace brellix::bootstrap

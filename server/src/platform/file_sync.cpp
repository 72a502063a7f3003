#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brellix::platform {

std::error_code sync_path(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code code;
  if (::fsync(fd) != 0) code = {errno, std::generic_category()};
  // Nothing was written through this descriptor: its close cannot lose data.
  (void)::close(fd);
  return code;
}

std::filesystem::path containing_folder(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace brellix::platform

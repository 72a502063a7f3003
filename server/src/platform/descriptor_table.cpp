#include "platform/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace brellix::platform {

std::size_t descriptor_table_slots() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  std::size_t slots = 0;
  char line[256];
  constexpr std::string_view kField = "FDSize:";
  while (std::fgets(line, sizeof line, status) != nullptr) {
    std::string_view text(line);
    if (!text.starts_with(kField)) continue;
    text.remove_prefix(kField.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::from_chars(text.data(), text.data() + text.size(), slots);
    break;
  }
  std::fclose(status);
  return slots;
}

std::size_t reserve_descriptor_slots(std::size_t slots) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    slots = std::min<std::size_t>(slots, static_cast<std::size_t>(limit.rlim_cur));
  }
  if (slots > 1) {
    // The highest slot wanted, taken by a copy of a descriptor of our own
    // (standard input may be closed) and given back at once: the table
    // keeps its size when the descriptor closes.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      const int high = ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1));
      if (high >= 0) ::close(high);
      ::close(probe);
    }
  }
  return descriptor_table_slots();
}

OpenFileLimit raise_open_file_limit() {
  OpenFileLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.before = result.limit = static_cast<std::uint64_t>(limit.rlim_cur);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur == limit.rlim_max) return result;
  rlimit raised{limit.rlim_max, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  result.limit = static_cast<std::uint64_t>(raised.rlim_cur);
  return result;
}

}  // namespace brellix::platform

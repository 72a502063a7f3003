#include "session/session_values.h"

#include <unistd.h>

#include <algorithm>

namespace brellix::session {

std::uint64_t outbound_byte_limit(std::uint64_t max_payload, std::uint64_t physical_memory,
                                  std::uint64_t max_sessions) {
  std::uint64_t floor = max_payload + 4;
  if (physical_memory == 0) return floor;
  return std::max(floor, physical_memory / 4 / std::max<std::uint64_t>(max_sessions, 1));
}

std::uint64_t physical_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

SessionValues session_values_for(std::uint64_t max_payload, std::uint64_t max_sessions,
                                 std::chrono::milliseconds first_frame_timeout) {
  SessionValues values;
  values.max_payload = static_cast<std::size_t>(max_payload);
  values.outbound_byte_limit = outbound_byte_limit(max_payload, physical_memory_bytes(), max_sessions);
  values.first_frame_timeout = first_frame_timeout;
  return values;
}

}  // namespace brellix::session

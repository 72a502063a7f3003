#include "session/session_values.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "settings/store/open_nap_settings.h"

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

SessionValues session_values_from(const settings::OpenNapSettings& settings, std::uint64_t physical_memory) {
  SessionValues values;
  values.max_payload = static_cast<std::size_t>(settings.max_payload);
  values.outbound_byte_limit = outbound_byte_limit(settings.max_payload, physical_memory, settings.max_sessions);
  std::uint64_t millis = settings.login_timeout.seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                             ? std::numeric_limits<std::uint64_t>::max()
                             : settings.login_timeout.seconds * 1000 + settings.login_timeout.nanoseconds / 1'000'000;
  values.first_frame_timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(millis, INT64_MAX)));
  values.default_client_max_payload = settings.client_payload_limits.default_max_payload;
  values.brellix_client_max_payload = settings.client_payload_limits.brellix_client_max_payload;
  values.compression_threshold = settings.qeb_compression.min_bytes == 0 ? 512 : settings.qeb_compression.min_bytes;
  auto interval = settings.qeb_hash_proof.interval_secs == 0 ? 60 : settings.qeb_hash_proof.interval_secs;
  auto timeout = settings.qeb_hash_proof.reply_timeout_secs == 0 ? 10 : settings.qeb_hash_proof.reply_timeout_secs;
  values.hash_proof_interval = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(interval, INT32_MAX)));
  values.hash_proof_reply_timeout =
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, INT32_MAX)));
  return values;
}

}  // namespace brellix::session

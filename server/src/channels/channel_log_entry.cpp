#include "channels/channel_log_entry.h"

#include <ctime>

namespace brellix::channels {

observability::LocalDateTime local_date_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (::localtime_r(&now, &parts) == nullptr || parts.tm_gmtoff <= -26 * 3600 || parts.tm_gmtoff >= 26 * 3600) {
    ::gmtime_r(&now, &parts);
  }
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

void record_channel_log_entry(const ChannelContext& context, std::string_view channel, std::string_view speaker,
                              const observability::ChannelLogEntry& entry) {
  if (!context.channel_log_enabled->load(std::memory_order_relaxed)) return;
  auto writer = context.channel_log->writer();
  if (!writer) return;
  const std::string_view locale = context.locale == ProtocolLocale::En ? "en" : "ja-JP";
  observability::enqueue_channel_log_entry(writer, channel, speaker, entry, local_date_time_now(), locale);
}

}  // namespace brellix::channels

#include "channels/channel_log_entry.h"

#include "texts/protocol_text.h"

namespace brellix::channels {

observability::LocalDateTime local_date_time_at(std::time_t when) {
  // localtime_r takes the C library's process-wide time-zone lock on every
  // call, and channel lines are recorded under the channel registry's lock:
  // each thread keeps the answer for the second it last converted. A zone's
  // offset changes only at a whole second, so the kept answer is the one the
  // conversion would give.
  thread_local std::time_t converted_second = 0;
  thread_local bool converted = false;
  thread_local observability::LocalDateTime converted_value;
  if (converted && converted_second == when) return converted_value;
  std::tm parts{};
  if (::localtime_r(&when, &parts) == nullptr || parts.tm_gmtoff <= -26 * 3600 || parts.tm_gmtoff >= 26 * 3600) {
    ::gmtime_r(&when, &parts);
  }
  converted_value = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
  converted_second = when;
  converted = true;
  return converted_value;
}

observability::LocalDateTime local_date_time_now() { return local_date_time_at(std::time(nullptr)); }

void record_channel_log_entry(const ChannelContext& context, std::string_view channel, std::string_view speaker,
                              const observability::ChannelLogEntry& entry) {
  if (!context.channel_log_enabled->load(std::memory_order_relaxed)) return;
  const auto& writer = context.channel_log;
  if (!writer) return;
  if (entry.kind == observability::ChannelLogEntryKind::Message) {
    observability::enqueue_channel_log_entry(writer, channel, speaker, entry, local_date_time_now());
    return;
  }
  // A join or a part is the catalogue's text in the server's protocol
  // language, an installed language pack's when it has one.
  const texts::Key key = entry.kind == observability::ChannelLogEntryKind::Joined ? texts::Key::CHANNEL_LOG_JOINED
                                                                                  : texts::Key::CHANNEL_LOG_PARTED;
  const observability::ChannelLogEntry rendered{entry.kind,
                                                texts::render_protocol_text(key, context.locale, {{"speaker", speaker}})};
  observability::enqueue_channel_log_entry(writer, channel, speaker, rendered, local_date_time_now());
}

}  // namespace brellix::channels

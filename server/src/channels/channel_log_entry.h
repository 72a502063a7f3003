// Hands one channel-log line (a join, a part or a message) to the channel
// log writer with the local date and time of the event. Never waits and
// never fails: without a writer, or with channel logging off, nothing is
// written, and a full queue is counted on the writer's side.
// Any thread; called under the registry mutex by joins, parts and texts.
#pragma once

#include <ctime>
#include <string_view>

#include "channels/channel_registry.h"
#include "observability/channel_log.h"

namespace brellix::channels {

void record_channel_log_entry(const ChannelContext& context, std::string_view channel, std::string_view speaker,
                              const observability::ChannelLogEntry& entry);

// The local date and time of now, or of `when`; UTC when the local offset
// is unknown or 26 hours or more. A thread converts each second once and
// keeps the answer while the second lasts.
observability::LocalDateTime local_date_time_now();
observability::LocalDateTime local_date_time_at(std::time_t when);

}  // namespace brellix::channels

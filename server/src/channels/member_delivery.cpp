#include "channels/member_delivery.h"

#include "channels/channel_registry.h"

#include "observability/event_line.h"

namespace brellix::channels {

void push_member_frames(const MemberEgress& egress, registry::EncodedFrames frames,
                        registry::GroupedDeliveryCounts& counters) {
  registry::push_frames_counted(egress.egress, egress.close_signal, std::move(frames), counters);
}

std::vector<registry::TerminalDelivery> terminal_deliveries(std::vector<MemberDelivery> deliveries) {
  std::vector<registry::TerminalDelivery> out;
  out.reserve(deliveries.size());
  for (auto& delivery : deliveries) {
    if (!delivery.egress || delivery.frames.empty()) continue;
    out.push_back({std::move(delivery.session_key), delivery.egress->egress, delivery.egress->close_signal,
                   std::move(delivery.frames)});
  }
  return out;
}

void deliver_member_frames(std::vector<MemberDelivery> deliveries, ChannelNotificationKind kind) {
  log_dropped_channel_notifications(registry::deliver_grouped_frames(terminal_deliveries(std::move(deliveries))), kind);
}

void log_dropped_channel_notifications(const registry::GroupedDeliveryCounts& counters,
                                       ChannelNotificationKind kind) {
  if (counters.failed == 0) return;
  std::string_view name = "channel-membership";
  switch (kind) {
    case ChannelNotificationKind::ChannelMembership: name = "channel-membership"; break;
    case ChannelNotificationKind::ChannelPublic: name = "channel-public"; break;
    case ChannelNotificationKind::ChannelEmote: name = "channel-emote"; break;
    case ChannelNotificationKind::ChannelOperatorEmote: name = "channel-operator-emote"; break;
  }
  observability::write_event_line(
      "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command={} attempted={} failed={} queue_full={} closed={}", name,
      counters.attempted, counters.failed, counters.queue_full, counters.closed);
}

}  // namespace brellix::channels

#include "channels/member_delivery.h"

#include <unordered_map>

#include "channels/channel_registry.h"

#include "observability/event_line.h"

namespace brellix::channels {

void push_member_frames(const MemberEgress& egress, std::vector<protocol::SharedBytes> frames,
                        ChannelDeliveryCounters& counters) {
  ++counters.attempted;
  registry::OutboundItem item = registry::FramesItem{std::move(frames)};
  const auto outcome = registry::push_outbound(egress.egress, std::move(item));
  if (outcome == registry::PushOutcome::Queued) return;
  if (outcome == registry::PushOutcome::Full) {
    ++counters.queue_full;
  } else {
    ++counters.closed;
  }
  ++counters.failed;
  registry::signal_close(egress.close_signal);
}

ChannelDeliveryCounters deliver_member_frames(std::vector<MemberDelivery> deliveries) {
  ChannelDeliveryCounters counters;
  std::unordered_map<SessionKey, std::size_t, SessionKeyHash> group_of;
  group_of.reserve(deliveries.size());
  std::vector<MemberDelivery*> groups;
  groups.reserve(deliveries.size());
  for (auto& delivery : deliveries) {
    auto [it, inserted] = group_of.try_emplace(delivery.session_key, groups.size());
    if (inserted) {
      groups.push_back(&delivery);
      continue;
    }
    auto& frames = groups[it->second]->frames;
    frames.insert(frames.end(), std::make_move_iterator(delivery.frames.begin()),
                  std::make_move_iterator(delivery.frames.end()));
    delivery.frames.clear();
  }
  for (auto* group : groups) {
    if (group->egress) push_member_frames(*group->egress, std::move(group->frames), counters);
  }
  return counters;
}

void log_dropped_channel_notifications(const ChannelDeliveryCounters& counters, ChannelNotificationKind kind) {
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

#include "features/channels/membership_replies.h"

#include "channels/channel_views.h"
#include "observability/event_line.h"
#include "registry/share_counts.h"

namespace brellix::features {

ShareCountUpdate update_channel_share_count(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                            const registry::SessionKey& key) {
  if (!runtime.registry) return ShareCountUpdate::SessionGone;
  std::optional<std::uint64_t> count;
  if (auto totals = registry::read_share_counts(*runtime.registry, {key})) {
    if (auto found = totals->find(key); found != totals->end()) count = found->second;
  }
  if (!count) count = registry::session_share_count(*runtime.registry, key);
  if (!count) return ShareCountUpdate::SessionGone;
  auto set = channels::set_member_share_count(channels, key, *count);
  // A session that joined no channel has nothing to update.
  if (!set && set.error() != channels::ChannelMembershipError::StaleSession) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED channel-member-join");
    return ShareCountUpdate::ChannelsFailed;
  }
  return ShareCountUpdate::Updated;
}

}  // namespace brellix::features

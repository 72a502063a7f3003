#include "channels/share_counts.h"

#include "channels/channel_views.h"
#include "channels/nickname.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"

namespace brellix::channels {

bool ShareEventSink::notify_share_limit(const SessionKey& session, ShareLimitKind kind, std::string_view file_name) {
  const auto encoding = sessions_->encoding_of_session(session);
  if (!encoding) return false;
  auto bytes =
      texts::render_share_limit_bytes(context_.locale, file_name, kind != ShareLimitKind::PerUser, *encoding);
  if (!bytes) return false;
  auto frame = protocol::error_frame(bytes->view(), context_.max_payload);
  if (!frame) return false;
  return sessions_->push_frame_to_session(session, std::move(*frame));
}

void ShareEventSink::refresh_member_share_counts(const SessionKey& session, std::uint64_t share_count) {
  const auto keys = sessions_->list_user_session_keys(session);
  std::uint64_t shown = share_count;
  if (keys.size() >= 2) {
    if (auto recorded = sessions_->shown_share_count_of_session(session)) shown = *recorded;
  }
  for (const auto& key : keys) {
    if (!set_member_share_count(context_, key, shown)) {
      observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED channel-members");
    }
  }
  sessions_->refresh_user_on_peers(session);
}

void ShareEventSink::refresh_departed_owner_share_counts(std::string_view owner_name) {
  if (!support::is_valid_utf8(owner_name)) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-owner");
    return;
  }
  auto online = sessions_->session_by_name(fold_nickname(owner_name));
  if (!online) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-lookup");
    return;
  }
  if (!*online) return;
  const auto count = sessions_->share_count_of_session(**online);
  if (!count) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-count");
    return;
  }
  refresh_member_share_counts(**online, *count);
}

}  // namespace brellix::channels

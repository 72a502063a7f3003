#include "channels/share_counts.h"

#include "channels/channel_views.h"
#include "channels/nickname.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "protocol/text_payload.h"
#include "registry/share_counts.h"
#include "support/unicode.h"
#include "texts/message_renderers.h"

namespace brellix::channels {

bool ShareEventSink::notify_share_limit(const SessionKey& session, ShareLimitKind kind, std::string_view file_name) {
  const auto encoding = registry_->encoding_of_session(session);
  if (!encoding) return false;
  auto bytes =
      texts::render_share_limit_bytes(context_.locale, file_name, kind != ShareLimitKind::PerUser, *encoding);
  if (!bytes) return false;
  auto frame = protocol::error_frame(bytes->view(), context_.max_payload);
  if (!frame) return false;
  return registry_->push_frame_to_session(session, std::move(*frame));
}

std::optional<std::string> ShareEventSink::refresh_member_share_counts(const SessionKey& session,
                                                                       std::uint64_t share_count) {
  const auto keys = registry::share_keys_of_user(*registry_, session);
  std::uint64_t shown = share_count;
  if (keys.size() >= 2) {
    if (auto recorded = registry::session_share_count(*registry_, session)) shown = *recorded;
  }
  for (const auto& key : keys) {
    if (!set_member_share_count(context_, key, shown)) {
      observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED channel-members");
    }
  }
  auto found = registry_->snapshot_session(session);
  if (!found || !*found) return std::nullopt;
  return (*found)->identity().nick.str();
}

std::optional<std::string> ShareEventSink::refresh_departed_owner_share_counts(std::string_view owner_name) {
  if (!support::is_valid_utf8(owner_name)) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-owner");
    return std::nullopt;
  }
  auto online = registry_->snapshot_session_by_name(fold_nickname(owner_name));
  if (!online) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-lookup");
    return std::nullopt;
  }
  if (!*online) return std::nullopt;
  const auto key = (*online)->key_copy;
  const auto count = registry::session_share_count(*registry_, key);
  if (!count) {
    observability::write_event_line("BRELLIX_SHARE_COUNT_DISPLAY_DEGRADED error_id=departed-count");
    return std::nullopt;
  }
  return refresh_member_share_counts(key, *count);
}

}  // namespace brellix::channels

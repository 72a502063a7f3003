// The share side's view of the channels: a notice to a session whose shared
// file was not added, and the shown share count of a user's member records
// (and of its record on guild peers) after its shares changed.
// The session registry and the guild service are reached through
// `ShareSessionDirectory`; no method is called while the channel registry's
// mutex is held. Any thread; nothing here returns an error (failures are
// logged).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "channels/channel_registry.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

class ShareSessionDirectory {
 public:
  virtual ~ShareSessionDirectory() = default;
  virtual std::optional<protocol::Encoding> encoding_of_session(const SessionKey& session) = 0;
  // Pushed under the terminal's byte budget; a refusal drops the frame.
  // True when the frame was queued.
  virtual bool push_frame_to_session(const SessionKey& session, protocol::SharedBytes frame) = 0;
  // Every terminal of the user who owns the key (the key alone when the
  // registry lock is poisoned).
  virtual std::vector<SessionKey> list_user_session_keys(const SessionKey& session) = 0;
  virtual std::optional<std::uint64_t> shown_share_count_of_session(const SessionKey& session) = 0;
  virtual std::optional<std::uint64_t> share_count_of_session(const SessionKey& session) = 0;
  // The online session of a lower-cased name key; an error for a poisoned lock.
  virtual std::expected<std::optional<SessionKey>, ChannelMembershipError> session_by_name(
      std::string_view name_key) = 0;
  // Tells the guild peers the session's refreshed record, when a guild service runs.
  virtual void refresh_user_on_peers(const SessionKey& session) = 0;
};

enum class ShareLimitKind : std::uint8_t { PerUser, ServerWide };

class ShareEventSink {
 public:
  ShareEventSink(ChannelContext context, std::shared_ptr<ShareSessionDirectory> sessions)
      : context_(std::move(context)), sessions_(std::move(sessions)) {}

  // True when the notice was queued to the session.
  bool notify_share_limit(const SessionKey& session, ShareLimitKind kind, std::string_view file_name);
  void refresh_member_share_counts(const SessionKey& session, std::uint64_t share_count);
  void refresh_departed_owner_share_counts(std::string_view owner_name);

 private:
  ChannelContext context_;
  std::shared_ptr<ShareSessionDirectory> sessions_;
};

}  // namespace brellix::channels

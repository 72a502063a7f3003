// The share side's view of the channels: a notice to a session whose shared
// file was not added, and the shown share count of a user's member records
// after its shares changed, read from the session registry (a user's count
// is its total over its terminals). No registry call is made while the
// channel registry's mutex is held. Any thread; nothing here returns an
// error (failures are logged).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_registry.h"

namespace brellix::registry {
class SessionRegistry;
}

namespace brellix::channels {

enum class ShareLimitKind : std::uint8_t { PerUser, ServerWide };

class ShareEventSink {
 public:
  ShareEventSink(ChannelContext context, std::shared_ptr<registry::SessionRegistry> registry)
      : context_(std::move(context)), registry_(std::move(registry)) {}

  // Pushed under the terminal's byte budget; true when the notice was queued.
  bool notify_share_limit(const SessionKey& session, ShareLimitKind kind, std::string_view file_name);
  // Every terminal of the session's user shows the user's total (`share_count`
  // when the user has one terminal). Answers the user's nickname, for the
  // guild peers to be told; none when the session is gone.
  std::optional<std::string> refresh_member_share_counts(const SessionKey& session, std::uint64_t share_count);
  // The owner's remaining terminals, when it is still online, show what
  // stays; answers its nickname as above, none when nothing was refreshed.
  std::optional<std::string> refresh_departed_owner_share_counts(std::string_view owner_name);

 private:
  ChannelContext context_;
  std::shared_ptr<registry::SessionRegistry> registry_;
};

}  // namespace brellix::channels

// Membership notifications carried with replies: a command that changed a
// channel hands its reply and the members' pending notices back to a
// waiting task; whoever ends up holding the batch delivers it, and a batch
// dropped anywhere (a receiver that is gone included) delivers itself.
// Also the share count that channel members see for a user.
// Safe from any task; the registry and channel locks are never held at once.
#pragma once

#include <cstdint>
#include <expected>

#include "channels/channel_registry.h"
#include "delivery/grouped_delivery.h"
#include "effects/command_runtime.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/oneshot.h"

namespace brellix::effects {

struct ReplyWithNotifications {
  registry::EncodedFrames frames;
  delivery::PendingMembershipBatch notifications;
};

// Delivers the batch held in the reply now (with the drop line on failures).
void release_reply_notifications(ReplyWithNotifications& reply);

// Sends the reply; when the receiver is gone its frames are dropped and its
// notifications are still delivered to the members.
std::expected<void, runtime::OneshotError> send_reply_with_notifications(
    runtime::OneshotSender<ReplyWithNotifications>& sender, ReplyWithNotifications reply);

enum class ShareCountUpdate : std::uint8_t { Updated = 0, SessionGone = 1, ChannelsFailed = 2 };

// Sets the count shown for the session (its user's total over every
// terminal) on its member records in every joined channel.
ShareCountUpdate update_channel_share_count(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                            const registry::SessionKey& key);

}  // namespace brellix::effects

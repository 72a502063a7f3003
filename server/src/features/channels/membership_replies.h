// The share count that channel members see for a user. (Membership
// notifications carried with a reply deliver themselves wherever they are
// dropped: channels::PendingMembershipBatch.)
// Safe from any task; the registry and channel locks are never held at once.
#pragma once

#include <cstdint>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "registry/session_key.h"

namespace brellix::features {

enum class ShareCountUpdate : std::uint8_t { Updated = 0, SessionGone = 1, ChannelsFailed = 2 };

// Sets the count shown for the session (its user's total over every
// terminal) on its member records in every joined channel.
ShareCountUpdate update_channel_share_count(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                            const registry::SessionKey& key);

}  // namespace brellix::features

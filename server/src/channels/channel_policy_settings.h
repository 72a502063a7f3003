// The channel runtime policy as the settings saves see it: the stored
// policy in the form a channel settings save takes and answers, and the step
// that hands a saved policy to the live one. Safe from any thread.
#pragma once

#include <memory>

#include "channels/channel_policy.h"
#include "settings/store/snapshot_save.h"

namespace brellix::channels {

// The stored policy as the settings save takes and answers it.
settings::ChannelPolicyUpdate channel_policy_update(const ChannelRuntimePolicy& policy);

// Hands a saved policy to `live` (its revision must not be older than the
// held one); false without a live policy or when it refuses.
settings::AdoptChannelPolicy adopt_into_live_policy(std::shared_ptr<LiveChannelPolicy> live);

}  // namespace brellix::channels

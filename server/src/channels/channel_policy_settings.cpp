#include "channels/channel_policy_settings.h"

namespace brellix::channels {

settings::ChannelPolicyUpdate channel_policy_update(const ChannelRuntimePolicy& policy) {
  return settings::ChannelPolicyUpdate{
      static_cast<std::uint64_t>(policy.revision),
      settings::ChannelPolicyValues{policy.allow_dynamic_create, policy.max_channels_per_user,
                                    policy.max_channels_total, policy.max_channel_public_bytes,
                                    policy.anonymous_leech_identity, policy.anonymous_user_cap}};
}

settings::AdoptChannelPolicy adopt_into_live_policy(std::shared_ptr<LiveChannelPolicy> live) {
  return [live = std::move(live)](const settings::ChannelPolicyUpdate& update) {
    if (!live) return false;
    ChannelRuntimePolicy policy;
    policy.revision = static_cast<std::int64_t>(update.revision);
    policy.allow_dynamic_create = update.values.allow_dynamic_create;
    policy.max_channels_per_user = update.values.max_channels_per_user;
    policy.max_channels_total = update.values.max_channels_total;
    policy.max_channel_public_bytes = update.values.max_channel_public_bytes;
    policy.anonymous_leech_identity = update.values.anonymous_leech_identity;
    policy.anonymous_user_cap = update.values.anonymous_user_cap;
    return adopt_newer_channel_policy(*live, policy).has_value();
  };
}

}  // namespace brellix::channels

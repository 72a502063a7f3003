// The channel runtime policy: the one revisioned row of server-wide channel
// limits in `main.sqlite`, its load and revision-guarded update (blocking:
// call from the blocking pool), and `LiveChannelPolicy`, the values running
// code reads without touching the database.
// Thread-safety: the live policy's mutex guards only its revision and
// serialises adopters; readers load the three atomics without it. The mutex
// is never taken together with another channel lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "channels/channel_error.h"
#include "persistence/main_database.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::channels {

struct ChannelRuntimePolicy {
  std::int64_t revision = 1;
  bool allow_dynamic_create = false;
  std::uint8_t max_channels_per_user = 10;
  std::uint16_t max_channels_total = 100;
  std::uint16_t max_channel_public_bytes = 8192;
  bool anonymous_leech_identity = true;
  std::uint16_t anonymous_user_cap = 1000;

  friend bool operator==(const ChannelRuntimePolicy&, const ChannelRuntimePolicy&) = default;
};

class LiveChannelPolicy {
 public:
  // `leech_identity` is the flag object the live registry holds too.
  LiveChannelPolicy(const ChannelRuntimePolicy& policy, std::shared_ptr<std::atomic<bool>> leech_identity);

  std::uint16_t max_channel_public_bytes() const { return public_bytes_.load(std::memory_order_relaxed); }
  std::uint16_t anonymous_user_cap() const { return anonymous_cap_.load(std::memory_order_relaxed); }
  bool anonymous_leech_identity() const { return leech_identity_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<bool>>& leech_identity_flag() const { return leech_identity_; }

  // Copies the policy in when its revision is not older than the held one.
  std::expected<void, ChannelMembershipError> adopt(const ChannelRuntimePolicy& policy);

 private:
  runtime::PoisonableMutex<std::uint64_t> revision_;
  std::atomic<std::uint16_t> public_bytes_;
  std::atomic<std::uint16_t> anonymous_cap_;
  std::shared_ptr<std::atomic<bool>> leech_identity_;
};

inline std::expected<void, ChannelMembershipError> adopt_newer_channel_policy(LiveChannelPolicy& live,
                                                                              const ChannelRuntimePolicy& policy) {
  return live.adopt(policy);
}

// The handle of the administration service, the settings writers and the
// privileged channel operations; copies share one live policy.
struct ChannelRuntimePolicyControl {
  persistence::MainDatabase database;
  std::shared_ptr<LiveChannelPolicy> live;
};

std::expected<ChannelRuntimePolicy, ChannelError> load_channel_runtime_policy(
    const persistence::MainDatabase& database);

// Writes the first four values (not the two anonymous-channel values) when the
// stored revision is still `expected_revision`, and returns the new policy.
std::expected<ChannelRuntimePolicy, ChannelError> update_channel_runtime_policy(
    const persistence::MainDatabase& database, std::uint64_t expected_revision, bool allow_dynamic_create,
    std::uint8_t max_channels_per_user, std::uint16_t max_channels_total,
    std::uint16_t max_channel_public_bytes);

}  // namespace brellix::channels

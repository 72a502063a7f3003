// Joining and creating channels, and the registration step of the channel
// registration command. A join is one critical section on the registry: it
// installs the registered snapshot loaded for it, applies the join rules in
// a fixed order, adds the member and builds every frame it causes (the
// joiner's acknowledgement, member list, topic, message of the day and
// operator notice; the join notices for the present members). The caller
// delivers the frames after the call.
// Any thread; the live policy's mutex is taken and released before the
// registry mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channels/channel_policy.h"
#include "channels/channel_registry.h"

namespace brellix::channels {

struct JoinedChannel {
  std::vector<protocol::SharedBytes> own_frames;
  // Where the caller inserts the 408 entries of members on linked servers.
  std::size_t remote_entry_position = 0;
  std::vector<MemberDelivery> deliveries;
  std::string channel_name;
  bool first_of_nickname = true;
  // Recipients left out because a frame could not be built for them.
  std::uint64_t skipped = 0;
};
struct AlreadyMember {};

using JoinOutcome = MembershipResult<std::variant<JoinedChannel, AlreadyMember>>;

struct JoinRequest {
  std::string_view channel;  // wire bytes in the joiner's encoding
  const ChannelMember* joiner = nullptr;
  bool announce_operators = false;
  std::string_view server_alias;
  bool may_create = false;
  bool prepend_hash = false;
};

JoinOutcome join_channel(const ChannelContext& context, const RegisteredChannelSnapshot& snapshot,
                         const ChannelRuntimePolicy& policy, const JoinRequest& request);

// Adopts the policy into the live policy first; never creates a channel.
JoinOutcome join_channel_checked(const ChannelContext& context, LiveChannelPolicy& live,
                                 const RegisteredChannelSnapshot& snapshot, const ChannelRuntimePolicy& policy,
                                 std::string_view channel, const ChannelMember& joiner, bool announce_operators,
                                 std::string_view server_alias);
JoinOutcome join_or_create_channel_checked(const ChannelContext& context, LiveChannelPolicy& live,
                                           const RegisteredChannelSnapshot& snapshot,
                                           const ChannelRuntimePolicy& policy, std::string_view channel,
                                           const ChannelMember& joiner, bool announce_operators,
                                           std::string_view server_alias, bool prepend_hash);

// The member records to list to a joiner: the first of each folded nickname,
// without the joiner's own nickname.
std::vector<const ChannelMember*> distinct_members_except(const std::vector<ChannelMember>& members,
                                                          std::string_view nickname);

// Name mask before '!', address mask after it ("*" when there is none); a
// mask matches by name or by address, ASCII letters without regard to case.
bool channel_ban_matches(const std::vector<std::string>& bans, std::string_view nickname,
                         std::optional<std::uint32_t> address);
bool wildcard_matches(std::string_view pattern, std::string_view text);

struct RegistrationPrepared {
  std::string name;
  PreparedChannelState state;
};
struct RegistrationExists {
  std::string stored_name;
};
using RegistrationStep = MembershipResult<std::variant<RegistrationPrepared, RegistrationExists>>;

// Prepares the registered form of a new channel in a working copy and keeps
// the registry locked until the caller commits or abandons it.
RegistrationStep prepare_channel_registration(const ChannelContext& context, const RegisteredChannelSnapshot& snapshot,
                                              const ChannelRuntimePolicy& policy, std::string_view name,
                                              bool prepend_hash);

}  // namespace brellix::channels

// Leaving channels: a member parts one channel, an ended session leaves all
// of its channels, and a drop or clear parts every member of a channel. Each
// is one critical section on the registry that removes the member records,
// builds the part frames (401 to the leaver, 407 to the members told) and
// removes channels that became removable; the caller delivers the frames
// after the call. A recipient for whom a frame cannot be built is left out
// and counted in one event line, so that nobody is kept in a channel by
// another member's name.
// Any thread; only the registry mutex is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_registry.h"
#include "protocol/text_payload.h"

namespace brellix::channels {

struct PartResult {
  std::vector<protocol::SharedBytes> own_frames;
  std::vector<MemberDelivery> deliveries;
  std::optional<std::string> channel_name;
  bool parted = false;
  bool announced = false;
  std::uint64_t skipped = 0;
};

// The name bytes are in the leaver's encoding; a name that does not decode
// or breaks the name rule parts nothing.
MembershipResult<PartResult> part_channel(const ChannelContext& context, const SessionKey& session,
                                          std::string_view channel, protocol::Encoding encoding, bool own_frame);

struct SessionCleanup {
  std::vector<MemberDelivery> deliveries;
  std::vector<std::string> channels_left;
  bool skipped = false;
};

// Removes the session from every channel and from the session map.
MembershipResult<SessionCleanup> remove_session_memberships(const ChannelContext& context, const SessionKey& session);

struct DroppedChannel {
  std::string channel_name;
  std::vector<std::string> parted_nicknames;
  std::vector<MemberDelivery> deliveries;
  std::uint64_t skipped = 0;
};

// Parts every member; with `drop` the channel is removed afterwards, without
// it (a clear) the channel stays with no members.
MembershipResult<DroppedChannel> drop_channel_parting_members(const ChannelContext& context, std::string_view channel,
                                                              bool drop);

}  // namespace brellix::channels

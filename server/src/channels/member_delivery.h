// What channel code hands to terminals: a member's egress handles (the
// terminal's bounded outbound queue with its byte budget, and its close
// signal), `MemberDelivery` (the frames for one recipient, built under the
// registry mutex and pushed later), and the least grouped push that channel
// fan-out needs. Pushing never waits: a refused push drops the frames, counts
// them and raises the terminal's close signal.
// Any thread; no lock of ours is taken (queues and signals lock internally).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"

namespace brellix::channels {

using registry::SessionKey;

struct MemberEgress {
  registry::TerminalEgress egress;
  registry::CloseSignal close_signal;
};
// Shared by a member record and every delivery built from it.
using MemberEgressHandle = std::shared_ptr<const MemberEgress>;

struct MemberDelivery {
  std::vector<protocol::SharedBytes> frames;
  MemberEgressHandle egress;
  SessionKey session_key;
};

struct ChannelDeliveryCounters {
  std::uint64_t attempted = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t closed = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const ChannelDeliveryCounters&, const ChannelDeliveryCounters&) = default;
};

enum class ChannelNotificationKind : std::uint8_t {
  ChannelMembership = 0,
  ChannelPublic = 1,
  ChannelEmote = 2,
  ChannelOperatorEmote = 3,
};

// One push of these frames into the member's queue, charged once.
void push_member_frames(const MemberEgress& egress, std::vector<protocol::SharedBytes> frames,
                        ChannelDeliveryCounters& counters);

// Groups by session key in first-seen order (frames keep their order) and
// pushes each group once.
ChannelDeliveryCounters deliver_member_frames(std::vector<MemberDelivery> deliveries);

// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted=.. failed=..
// queue_full=.. closed=.." when a push failed; nothing otherwise.
void log_dropped_channel_notifications(const ChannelDeliveryCounters& counters, ChannelNotificationKind kind);

}  // namespace brellix::channels

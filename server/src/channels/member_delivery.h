// What channel code hands to terminals: a member's egress handles (the
// terminal's bounded outbound queue with its byte budget, and its close
// signal), `MemberDelivery` (the frames for one recipient, built under the
// registry mutex and pushed later) and its hand-over to the registry's
// grouped delivery, and the line that reports dropped notices. Pushing
// never waits: a refused push drops the frames, counts them and raises the
// terminal's close signal.
// Any thread; no lock of ours is taken (queues and signals lock internally).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/shared_bytes.h"
#include "registry/fanout.h"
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

enum class ChannelNotificationKind : std::uint8_t {
  ChannelMembership = 0,
  ChannelPublic = 1,
  ChannelEmote = 2,
  ChannelOperatorEmote = 3,
};

// One push of these frames into the member's queue, charged once.
void push_member_frames(const MemberEgress& egress, registry::EncodedFrames frames,
                        registry::GroupedDeliveryCounts& counters);

// The deliveries as the registry's grouped delivery takes them, in order;
// those without an egress or without frames have nothing to push and go.
std::vector<registry::TerminalDelivery> terminal_deliveries(std::vector<MemberDelivery> deliveries);

// The registry's grouped delivery of these (see terminal_deliveries), then
// the dropped-notices line for `kind` when a push failed.
void deliver_member_frames(std::vector<MemberDelivery> deliveries, ChannelNotificationKind kind);

// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted=.. failed=..
// queue_full=.. closed=.." when a push failed; nothing otherwise.
void log_dropped_channel_notifications(const registry::GroupedDeliveryCounts& counters,
                                       ChannelNotificationKind kind);

}  // namespace brellix::channels

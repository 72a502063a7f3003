// Channel actions of local users handed on to the linked servers (and, for
// joins and parts, to the guild peers) once they have taken effect: the
// membership announcement, the text relay and the payload relay that
// converts only a leading text part.
//
// The link side is the runtime's link port; the guild side is the runtime's
// guild port. A missing, dead or poisoned side is skipped silently; none of
// the three operations fails towards its caller. Called from any command task; the
// cell's lock is held only while the reference is upgraded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/command/privileged_command.h"
#include "protocol/shared_bytes.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The link broadcast of a channel clear (its parted members' parts), for a
// clear that runs on the blocking pool; empty while no link relay is
// installed.
std::function<void(std::vector<std::string> parted, std::string channel)> channel_clear_link_broadcast(
    const features::CommandRuntime& runtime);

// A topic a local user set (the channel as stored) to the guild peers.
runtime::Awaitable<void> relay_channel_topic_to_guild(features::CommandRuntime runtime, std::string channel,
                                                      std::string topic);

struct ChannelMembershipChange {
  std::string nick;
  std::string channel;  // as the channel registry stores it
  bool joined = false;
  bool channel_operator = false;
  bool voiced = false;
};
runtime::Awaitable<void> broadcast_channel_membership(features::CommandRuntime runtime,
                                                      ChannelMembershipChange change);

struct ChannelTextRelay {
  std::uint16_t message_type = 0;
  std::string sender;
  std::string payload;
  std::vector<std::string> user_names;
  bool broadcast = true;
};
// kept alive by: the calling command, which holds the runtime and awaits this call
runtime::Awaitable<void> relay_channel_text_to_links(const features::CommandRuntime& runtime, ChannelTextRelay relay);

struct ChannelPayloadRelay {
  std::uint16_t message_type = 0;
  std::string sender;
  std::vector<std::string> user_names;
  protocol::SharedBytes payload;
  std::size_t prefix_length = 0;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  bool broadcast = true;
};
runtime::Awaitable<void> relay_channel_payload_to_links(features::CommandRuntime runtime,
                                                        ChannelPayloadRelay relay);

}  // namespace brellix::features

// Channel actions of local users handed on to the linked servers (and, for
// joins and parts, to the guild peers) once they have taken effect: the
// membership announcement, the text relay and the payload relay that
// converts only a leading text part.
//
// The link side is the relay in the runtime's cell when it also carries the
// channel relays (`ChannelLinkRelay`); the guild side is the runtime's guild
// when it also announces channel membership (`GuildChannelAnnouncer`). A
// missing, dead or poisoned side is skipped silently; none of the three
// operations fails towards its caller. Called from any command task; the
// cell's lock is held only while the reference is upgraded.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "features/command/command_runtime.h"
#include "features/moderation/privileged_command.h"
#include "protocol/shared_bytes.h"
#include "runtime/select.h"
#include "protocol/text_payload.h"

namespace brellix::features {

// The server-link side of channel relays. Arguments are borrowed: the
// caller awaits at once and keeps them alive.
class ChannelLinkRelay {
 public:
  virtual ~ChannelLinkRelay() = default;
  // 400 (join) or 401 (part) with the nickname and the channel to every
  // linked server; a join adds 8010 with the operator flag and 8009 with the
  // voiced flag.
  virtual runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> broadcast_membership_to_links(
      bool joined, std::string_view nick, std::string_view channel, bool channel_operator, bool voiced) = 0;
  // "<sender> <payload>" in CP932 under the type; to every linked server with
  // `broadcast`, else only towards the owners of the named users.
  virtual runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_message_to_links(
      std::uint16_t message_type, std::string_view sender, std::string_view payload,
      std::vector<std::string> user_names, bool broadcast) = 0;
  // As above, with only the first `prefix_length` bytes converted (from UTF-8
  // with `encoding`, else taken as CP932); the rest passes unchanged.
  virtual runtime::Awaitable<std::expected<void, features::LinkBroadcastError>> relay_payload_to_links(
      std::uint16_t message_type, std::string_view sender, protocol::SharedBytes payload, protocol::Encoding encoding,
      std::size_t prefix_length, std::vector<std::string> user_names, bool broadcast) = 0;
  // A part (401) per name (the name left `channel`) to every linked server, in
  // order; failures are logged, not answered. Blocks the calling thread,
  // which must be one outside the runtime (a blocking-pool job), until the
  // last is queued.
  virtual void broadcast_channel_parts_blocking(std::vector<std::string> names, std::string channel) = 0;
};

// The link broadcast of a channel clear (its parted members' parts), for a
// clear that runs on the blocking pool; empty while no link relay is
// installed.
std::function<void(std::vector<std::string> parted, std::string channel)> channel_clear_link_broadcast(
    const features::CommandRuntime& runtime);

// The guild side: 9020 (join) or 9021 (part) with the user's share count and
// link speed to every guild peer, and the topic (9024) when it changed. Only
// channels shown to the peers are announced.
class GuildChannelAnnouncer {
 public:
  virtual ~GuildChannelAnnouncer() = default;
  virtual runtime::Awaitable<void> announce_channel_membership(std::string_view nick, std::string_view channel,
                                                               bool joined) = 0;
  virtual runtime::Awaitable<void> announce_channel_topic(std::string_view channel, std::string_view topic) = 0;
};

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
runtime::Awaitable<void> relay_channel_text_to_links(features::CommandRuntime runtime, ChannelTextRelay relay);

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

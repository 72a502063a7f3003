// Voice and operator notices to every terminal of a user that is in the
// channel, the per-line frame builders of multi-line answers ("Server" in a
// channel, a service pseudo-user, a plain 404), the answer to a channel
// level or limit query, and the notice that a user is not online.
// Called from command tasks; the registry lock is held only while the
// registry copies, and each delivery pushes into one terminal's queue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_error.h"
#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/notice_frames.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::features {

struct VoiceNotice {
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  std::string_view actor;
  bool voiced = true;
  bool by_server = false;
  bool channel_form = false;
};

struct OperatorNotice {
  settings::ProtocolLocale locale = settings::ProtocolLocale::En;
  bool removed = false;
  bool channel_form = false;
};

// True when at least one of the user's terminals in the channel got it.
bool notify_other_terminals_in_channel(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                       std::string_view user, std::string_view channel, const VoiceNotice& notice);
bool notify_other_terminals_of_channel(const CommandRuntime& runtime, const channels::ChannelContext& channels,
                                       std::string_view user, std::string_view channel, const OperatorNotice& notice);

// "Sending ping to {name}" per server name, as channel messages (403) from "Server".
registry::EncodedFrames ping_sent_channel_frames(const CommandRuntime& runtime, std::string_view channel,
                                                 const std::vector<std::string>& servers, protocol::Encoding encoding);
// A line already in wire bytes: an error frame (404) without a source, else from it.
std::optional<protocol::SharedBytes> source_line_frame(const CommandRuntime& runtime,
                                                       const std::optional<ServerTextSource>& source,
                                                       std::string_view line_bytes, protocol::Encoding encoding);
std::optional<protocol::SharedBytes> text_line_frame(const CommandRuntime& runtime, const ServerTextSource& source,
                                                     std::string_view line, protocol::Encoding encoding);

// None when the minimum level (823) or member limit (826) is not a query; else zero or one frame.
std::optional<channels::MembershipResult<registry::EncodedFrames>> answer_channel_setting_query(
    const CommandRuntime& runtime, const channels::ChannelContext& channels, std::uint16_t message_type,
    std::string_view rest, std::string_view channel, protocol::Encoding encoding);

// "user {name} is not online" with the name cut at a character boundary to
// fit; nothing when suppressed.
registry::EncodedFrames build_offline_notice_frames(const CommandRuntime& runtime, std::string_view target,
                                                    protocol::Encoding encoding, bool suppressed);

}  // namespace brellix::features

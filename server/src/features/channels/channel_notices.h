// Channel notices: the operators whose user mode admits CHANNEL (0x100000)
// are told when a channel is created, dropped or cleared, and when its
// mode, topic, ban list or operators change; each notice is documented by
// one admin.action record. Also the frame of a notice shown inside a
// channel and the name under which an actor is shown in a channel.
// Called after the change is made, from the task that made it; the
// registry lock is held only while recipients are copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channels/channel_registry.h"
#include "features/command/command_runtime.h"
#include "features/command/notice_frames.h"
#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"

namespace brellix::features {

enum class ChannelBanAction : std::uint8_t { List = 0, Add = 1, Remove = 2, Clear = 3, AddByAddress = 4 };

void send_channel_ban_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                             ChannelBanAction action, std::optional<std::string_view> ban);
void send_channel_drop_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                              std::string_view reason);
// `changes` is `channel_mode_changes_text`, leading space included.
void send_channel_mode_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view channel,
                              std::string_view changes);
void send_channel_topic_notice(const CommandRuntime& runtime, std::string_view level_text, std::string_view actor,
                               std::string_view channel, std::string_view topic);
void send_channel_created_notice(const CommandRuntime& runtime, std::uint8_t actor_level, std::string_view actor,
                                 std::string_view channel);
void send_channel_clear_notice(const NoticeContext& context, settings::ProtocolLocale locale, std::string_view actor,
                               std::string_view channel, std::string_view reason);
void send_channel_operator_notice(const CommandRuntime& runtime, std::string_view actor, std::string_view target,
                                  std::string_view channel, bool removed);

// A notice for one recipient: an error frame (404) with the text bytes, or with
// the channel form a channel message (403) "{channel} Server {text}"; none when
// the channel name cannot be encoded for the recipient.
std::optional<protocol::SharedBytes> build_channel_notice_frame(std::string_view channel, std::string text_bytes,
                                                                bool channel_form, protocol::Encoding encoding,
                                                                std::uint64_t max_payload);

// The name under which `nickname` is shown in `channel` (its anonymous label
// where the channel hides names); "Operator" when the lookup fails.
std::string resolve_channel_notice_sender(const channels::ChannelContext& channels, std::string_view channel,
                                          std::string_view nickname);

}  // namespace brellix::features

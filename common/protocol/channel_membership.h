// Channel membership, list and mode messages: member lines (406, 407, 408,
// 825), the names-list request and its end (830), the channel list (617,
// 618), the full channel list (827, 828), the channel level, limit and mode
// commands (823, 826, 10209), channel drop and clear (10207, 820) and the
// channel invitation (430 and 10210 from clients, 430 to the invitee).
//
// Parsed texts are views of the payload unless a value says it is copied;
// encoders take bytes already encoded for the recipient and write numbers as
// unsigned decimal. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// 406 (joined), 407 (left) or 408 (member-list entry): channel, user, shared
// files, link speed.
std::expected<SharedBytes, FrameError> encode_channel_member_frame(
    std::uint16_t message_type, std::string_view channel, std::string_view user,
    std::uint64_t shared_files, std::uint8_t link_speed, std::size_t max_payload);
// 825: one names-list entry, the same fields.
std::expected<SharedBytes, FrameError> encode_names_entry_frame(std::string_view channel,
                                                                std::string_view user,
                                                                std::uint64_t shared_files,
                                                                std::uint8_t link_speed,
                                                                std::size_t max_payload);

// 830 request: the channel (field 0); further fields are ignored.
ParseOutcome<SharedBytes> parse_830(const Message& message);
// 830 with an empty payload: the end of a names list.
std::expected<SharedBytes, FrameError> encode_empty_830_frame(std::size_t max_payload);

// 617 (end of the channel list) and one 618 line: channel, member count,
// topic written as it is.
std::expected<SharedBytes, FrameError> encode_empty_617_frame(std::size_t max_payload);
std::expected<SharedBytes, FrameError> encode_618_frame(std::string_view channel,
                                                        std::uint64_t member_count,
                                                        std::string_view topic,
                                                        std::size_t max_payload);

// 827 (end of the full channel list) and one 828 line: channel, member count,
// flag, level, limit and the topic, quoted when it holds a space and written
// as two double quotes when it holds no byte above 0x20.
std::expected<SharedBytes, FrameError> encode_empty_827_frame(std::size_t max_payload);
std::expected<SharedBytes, FrameError> encode_828_frame(std::string_view channel,
                                                        std::uint64_t member_count,
                                                        std::uint8_t flag, std::uint8_t level,
                                                        std::uint16_t limit,
                                                        std::string_view topic,
                                                        std::size_t max_payload);

// 823 (level) and 826 (limit): fields 0 and 1; the value is converted and
// checked by the handler.
struct ChannelSetting {
  SharedBytes channel;
  SharedBytes value;
};
ParseOutcome<ChannelSetting> parse_channel_level(const Message& message);
ParseOutcome<ChannelSetting> parse_channel_limit(const Message& message);

// 10209: whitespace-separated words, quotes meaning nothing; the first word is
// the channel, the others the mode words (+m, -t, ...), possibly none.
struct ChannelMode {
  std::string channel;
  std::vector<std::string> modes;
};
ParseOutcome<ChannelMode> parse_channel_mode(const Message& message);

// 10207 (drop a channel, the rest is the optional reason) and 820 (remove
// every user from a channel), under the word-and-rest rules.
ParseOutcome<WordAndRest> parse_10207(const Message& message);
ParseOutcome<WordAndRest> parse_820(const Message& message);

// 430 (user, channel) and 10210 (channel, user) give the same value.
struct ChannelInvite {
  SharedBytes user;
  SharedBytes channel;
};
ParseOutcome<ChannelInvite> parse_channel_invite(const Message& message);

// 430 to the invitee: inviter, channel, the text between double quotes, 0, 0.
Message encode_430_message(std::string_view inviter, std::string_view channel,
                           std::string_view text);

}  // namespace brellix::protocol

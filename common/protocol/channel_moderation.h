// Channel moderation messages: channel ban commands (420, 422, 423, 424, 8111)
// and the ban-list lines sent back (421, 420), channel kicks (829), operator
// grants and removals (10204, 10205), the channel voice and public-state
// messages that linked servers exchange (8009, 8010), and the redirect and
// cycle commands that move a user to another server (821, 822).
//
// Parsed texts are views of the payload unless a value says it is copied.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

enum class ChannelBanKind : std::uint8_t {
  BanList = 0,    // 420
  BanAdd = 1,     // 422
  BanRemove = 2,  // 423
  BanClear = 3,   // 424
  BanIp = 4,      // 8111
};

// The first two whitespace-separated words; quotes mean nothing and anything
// after the second word (a reason) is ignored. 422, 423 and 8111 need both.
struct ChannelBanCommand {
  ChannelBanKind kind = ChannelBanKind::BanList;
  std::string channel;
  std::optional<std::string> ban;
};
ParseOutcome<ChannelBanCommand> parse_channel_ban_command(const Message& message);

// One ban-list line (421: channel, ban) and the end of the list (420, whose
// payload the caller gives: the channel name).
std::expected<SharedBytes, FrameError> encode_421_frame(std::string_view channel,
                                                        std::string_view ban,
                                                        std::size_t max_payload);
std::expected<SharedBytes, FrameError> encode_420_frame(std::string_view text,
                                                        std::size_t max_payload);

// 829: channel, user, and the reason as the rest from field 2 (empty when
// there is none).
struct ChannelKick {
  SharedBytes channel;
  SharedBytes user;
  SharedBytes reason;
};
ParseOutcome<ChannelKick> parse_channel_kick(const Message& message);

// 10204 (grant operator) and 10205 (remove): the channel and every further
// field, empty ones included.
struct ChannelOpChange {
  SharedBytes channel;
  std::vector<SharedBytes> users;
  bool remove = false;
};
ParseOutcome<ChannelOpChange> parse_channel_op_change(const Message& message);

// 8009 (voice) and 8010 (public state) between linked servers: channel, name,
// a route number as decimal text (read by the link session) and two flags,
// each true only when written as the single byte 1.
struct ChannelLinkState {
  SharedBytes channel;
  SharedBytes name;
  SharedBytes number;
  bool flag_a = false;
  bool flag_b = false;
};
// Nothing for another type or a malformed payload alike.
std::optional<ChannelLinkState> parse_channel_voice(const Message& message);
std::optional<ChannelLinkState> parse_channel_public(const Message& message);
Message encode_channel_voice_message(std::string_view channel, std::string_view name,
                                     std::int64_t number, bool flag_a, bool flag_b);
Message encode_channel_public_message(std::string_view channel, std::string_view name,
                                      std::int64_t number, bool flag_a, bool flag_b);

// 821 (redirect: user, target server and port) and 822 (cycle: user, target
// server): the first field and the raw rest from field 1.
struct FirstAndRest {
  SharedBytes first;
  SharedBytes rest;
};
ParseOutcome<FirstAndRest> parse_first_and_rest(const Message& message,
                                                std::uint16_t expected_type,
                                                std::size_t minimum_fields);
ParseOutcome<FirstAndRest> parse_821(const Message& message);
ParseOutcome<FirstAndRest> parse_822(const Message& message);

}  // namespace brellix::protocol

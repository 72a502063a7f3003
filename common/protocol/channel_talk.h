// Talk messages: public channel messages (402, 403), channel topics (410),
// channel emotes (824), the type-8118 message, channel wallops (10208), the
// server-wide wallop and announcement (627, 628), server texts delivered as
// private messages (205) and the target-and-text payload of an anonymous
// private message.
//
// Parsers never decode text: text fields are views of the received payload in
// the sender's encoding. Encoders take bytes already encoded for the recipient
// and join fields with one space, without quoting.
// Users: the session engine, the command executor and handlers, the relayed
// message handler (parsers); channel fan-out, command effects, announcements
// (encoders). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/fields.h"
#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// 402 (channel, text) and 403 (channel, sender, text: the sender is the first
// word of `text`). The text runs from the first space to the end, unchanged.
struct PublicMessage {
  SharedBytes channel;
  SharedBytes text;
};
ParseOutcome<PublicMessage> parse_public_message(const Message& message);

// 403: channel, sender and text joined by single spaces.
std::expected<SharedBytes, FrameError> encode_public_message_frame(std::string_view channel,
                                                                   std::string_view sender,
                                                                   std::string_view text,
                                                                   std::size_t max_payload);

// 410: a channel and its topic; no topic field means the topic is absent.
struct TopicMessage {
  SharedBytes channel;
  std::optional<SharedBytes> topic;
};
ParseOutcome<TopicMessage> parse_channel_topic(const Message& message);
std::expected<SharedBytes, FrameError> encode_410_frame(std::string_view channel,
                                                        std::string_view topic,
                                                        std::size_t max_payload);

// 824 and 8118: a target and its text, always wrapped in double quotes.
using QuotedTextMessage = TargetAndQuotedText;
// 824: a channel alone is accepted and carries the quoted empty text.
ParseOutcome<QuotedTextMessage> parse_824(const Message& message);
// 824 to a member: channel, sender and the (already quoted) text.
std::expected<SharedBytes, FrameError> encode_channel_emote_frame(std::string_view channel,
                                                                  std::string_view sender,
                                                                  std::string_view text,
                                                                  std::size_t max_payload);
// 8118: target and text both required.
ParseOutcome<QuotedTextMessage> parse_8118(const Message& message);

// 10208: a wallop to one channel.
struct ChannelWallop {
  SharedBytes channel;
  SharedBytes text;
};
ParseOutcome<ChannelWallop> parse_10208(const Message& message);

// 627 (wallop) and 628 (announcement): sender, one space, text.
Message build_two_field_message(std::uint16_t message_type, std::string_view first,
                                std::string_view second);
Message build_628_message(std::string_view sender, std::string_view text);

// 205 from a service pseudo-user: sender, one space, text.
std::expected<SharedBytes, FrameError> encode_server_private_frame(std::string_view sender,
                                                                   std::string_view text,
                                                                   std::size_t max_payload);

// The anonymous private message: field 0 is the target, the rest from field 1
// the text (empty without a second field). The caller has matched the type.
struct TargetAndText {
  SharedBytes target;
  SharedBytes text;
  SharedBytes payload;
};
std::optional<TargetAndText> split_target_and_text(const Message& message);

}  // namespace brellix::protocol

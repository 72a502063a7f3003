#include "protocol/channel_talk.h"

#include "protocol/field_join.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kPublicMessage = 402;
constexpr std::uint16_t kChannelPublicLine = 403;
constexpr std::uint16_t kChannelTopic = 410;
constexpr std::uint16_t kChannelEmote = 824;
constexpr std::uint16_t kType8118 = 8118;
constexpr std::uint16_t kChannelWallop = 10208;
constexpr std::uint16_t kAnnouncement = 628;
constexpr std::uint16_t kPrivateMessage = 205;

}  // namespace

ParseOutcome<PublicMessage> parse_public_message(const Message& message) {
  if (message.message_type != kPublicMessage && message.message_type != kChannelPublicLine) {
    return OtherType{};
  }
  const std::string_view payload = message.payload.view();
  const std::size_t space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return Malformed{};
  const std::string_view text = payload.substr(space + 1);
  if (!has_visible_byte(text)) return Malformed{};
  return PublicMessage{message.payload.slice(0, space), message.payload.slice_from(space + 1)};
}

std::expected<SharedBytes, FrameError> encode_public_message_frame(std::string_view channel,
                                                                   std::string_view sender,
                                                                   std::string_view text,
                                                                   std::size_t max_payload) {
  return encode_joined_frame(kChannelPublicLine, {channel, sender, text}, max_payload);
}

ParseOutcome<TopicMessage> parse_channel_topic(const Message& message) {
  if (message.message_type != kChannelTopic) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return Malformed{};
  TopicMessage topic{fields[0].in(message.payload), std::nullopt};
  if (fields.size() >= 2) {
    // A payload that ends with an opening quote has an empty field 1 that the
    // tail locator does not report: the topic is then present and empty.
    const std::optional<FieldRange> rest = locate_field(payload, 1);
    topic.topic = (rest ? *rest : fields[1]).in(message.payload);
  }
  return topic;
}

std::expected<SharedBytes, FrameError> encode_410_frame(std::string_view channel,
                                                        std::string_view topic,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kChannelTopic, {channel, topic}, max_payload);
}

ParseOutcome<QuotedTextMessage> parse_824(const Message& message) {
  return parse_target_and_quoted_text(message, kChannelEmote, true);
}

std::expected<SharedBytes, FrameError> encode_channel_emote_frame(std::string_view channel,
                                                                  std::string_view sender,
                                                                  std::string_view text,
                                                                  std::size_t max_payload) {
  return encode_joined_frame(kChannelEmote, {channel, sender, text}, max_payload);
}

ParseOutcome<QuotedTextMessage> parse_8118(const Message& message) {
  return parse_target_and_quoted_text(message, kType8118, false);
}

ParseOutcome<ChannelWallop> parse_10208(const Message& message) {
  if (message.message_type != kChannelWallop) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < 2 || fields[0].empty()) return Malformed{};
  const std::optional<FieldRange> text = locate_field(payload, 1);
  if (!text || text->empty()) return Malformed{};
  return ChannelWallop{fields[0].in(message.payload), text->in(message.payload)};
}

Message build_two_field_message(std::uint16_t message_type, std::string_view first,
                                std::string_view second) {
  return Message{message_type, join_fields({first, second})};
}

Message build_628_message(std::string_view sender, std::string_view text) {
  return build_two_field_message(kAnnouncement, sender, text);
}

std::expected<SharedBytes, FrameError> encode_server_private_frame(std::string_view sender,
                                                                   std::string_view text,
                                                                   std::size_t max_payload) {
  return encode_joined_frame(kPrivateMessage, {sender, text}, max_payload);
}

std::optional<TargetAndText> split_target_and_text(const Message& message) {
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return std::nullopt;
  const std::optional<FieldRange> text = locate_field(payload, 1);
  return TargetAndText{fields[0].in(message.payload),
                       text ? text->in(message.payload) : SharedBytes{}, message.payload};
}

}  // namespace brellix::protocol

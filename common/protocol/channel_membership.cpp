#include "protocol/channel_membership.h"

#include "protocol/field_join.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kNamesEntry = 825;
constexpr std::uint16_t kNamesList = 830;
constexpr std::uint16_t kChannelListEnd = 617;
constexpr std::uint16_t kChannelListEntry = 618;
constexpr std::uint16_t kFullChannelListEnd = 827;
constexpr std::uint16_t kFullChannelListEntry = 828;
constexpr std::uint16_t kChannelLevel = 823;
constexpr std::uint16_t kChannelLimit = 826;
constexpr std::uint16_t kChannelModeCommand = 10209;
constexpr std::uint16_t kChannelDrop = 10207;
constexpr std::uint16_t kChannelClear = 820;
constexpr std::uint16_t kChannelInvite = 430;
constexpr std::uint16_t kChannelInviteByChannel = 10210;

ParseOutcome<ChannelSetting> parse_channel_setting(const Message& message,
                                                   std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2) return Malformed{};
  return ChannelSetting{fields[0].in(message.payload), fields[1].in(message.payload)};
}

}  // namespace

std::expected<SharedBytes, FrameError> encode_channel_member_frame(
    std::uint16_t message_type, std::string_view channel, std::string_view user,
    std::uint64_t shared_files, std::uint8_t link_speed, std::size_t max_payload) {
  return encode_joined_frame(message_type,
                             {channel, user, DecimalText(shared_files), DecimalText(link_speed)},
                             max_payload);
}

std::expected<SharedBytes, FrameError> encode_names_entry_frame(std::string_view channel,
                                                                std::string_view user,
                                                                std::uint64_t shared_files,
                                                                std::uint8_t link_speed,
                                                                std::size_t max_payload) {
  return encode_channel_member_frame(kNamesEntry, channel, user, shared_files, link_speed,
                                     max_payload);
}

ParseOutcome<SharedBytes> parse_830(const Message& message) {
  if (message.message_type != kNamesList) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return fields[0].in(message.payload);
}

std::expected<SharedBytes, FrameError> encode_empty_830_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kNamesList, max_payload);
}

std::expected<SharedBytes, FrameError> encode_empty_617_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kChannelListEnd, max_payload);
}

std::expected<SharedBytes, FrameError> encode_618_frame(std::string_view channel,
                                                        std::uint64_t member_count,
                                                        std::string_view topic,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kChannelListEntry, {channel, DecimalText(member_count), topic},
                             max_payload);
}

std::expected<SharedBytes, FrameError> encode_empty_827_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kFullChannelListEnd, max_payload);
}

std::expected<SharedBytes, FrameError> encode_828_frame(std::string_view channel,
                                                        std::uint64_t member_count,
                                                        std::uint8_t flag, std::uint8_t level,
                                                        std::uint16_t limit,
                                                        std::string_view topic,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kFullChannelListEntry,
                             {channel, DecimalText(member_count), DecimalText(flag),
                              DecimalText(level), DecimalText(limit), list_field(topic)},
                             max_payload);
}

ParseOutcome<ChannelSetting> parse_channel_level(const Message& message) {
  return parse_channel_setting(message, kChannelLevel);
}

ParseOutcome<ChannelSetting> parse_channel_limit(const Message& message) {
  return parse_channel_setting(message, kChannelLimit);
}

ParseOutcome<ChannelMode> parse_channel_mode(const Message& message) {
  if (message.message_type != kChannelModeCommand) return OtherType{};
  std::vector<std::string> words = split_words(message.payload.view());
  if (words.empty()) return Malformed{};
  ChannelMode mode{std::move(words.front()), {}};
  words.erase(words.begin());
  mode.modes = std::move(words);
  return mode;
}

ParseOutcome<WordAndRest> parse_10207(const Message& message) {
  return parse_word_and_rest(message, kChannelDrop);
}

ParseOutcome<WordAndRest> parse_820(const Message& message) {
  return parse_word_and_rest(message, kChannelClear);
}

ParseOutcome<ChannelInvite> parse_channel_invite(const Message& message) {
  if (message.message_type != kChannelInvite && message.message_type != kChannelInviteByChannel) {
    return OtherType{};
  }
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2) return Malformed{};
  SharedBytes first = fields[0].in(message.payload);
  SharedBytes second = fields[1].in(message.payload);
  if (message.message_type == kChannelInvite) return ChannelInvite{first, second};
  return ChannelInvite{second, first};
}

Message encode_430_message(std::string_view inviter, std::string_view channel,
                           std::string_view text) {
  return Message{kChannelInvite, join_fields({inviter, channel, quoted(text), "0", "0"})};
}

}  // namespace brellix::protocol

#include "protocol/channel_moderation.h"

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kBanList = 420;
constexpr std::uint16_t kBanLine = 421;
constexpr std::uint16_t kBanAdd = 422;
constexpr std::uint16_t kBanRemove = 423;
constexpr std::uint16_t kBanClear = 424;
constexpr std::uint16_t kBanIp = 8111;
constexpr std::uint16_t kChannelKick = 829;
constexpr std::uint16_t kOpGrant = 10204;
constexpr std::uint16_t kOpRemove = 10205;
constexpr std::uint16_t kChannelVoice = 8009;
constexpr std::uint16_t kChannelPublic = 8010;
constexpr std::uint16_t kRedirect = 821;
constexpr std::uint16_t kCycle = 822;

std::optional<ChannelLinkState> parse_channel_link_state(const Message& message,
                                                         std::uint16_t expected_type) {
  if (message.message_type != expected_type) return std::nullopt;
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 5) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (fields[i].empty()) return std::nullopt;
  }
  const std::string_view payload = message.payload.view();
  return ChannelLinkState{fields[0].in(message.payload), fields[1].in(message.payload),
                          fields[2].in(message.payload), fields[3].in(payload) == "1",
                          fields[4].in(payload) == "1"};
}

Message encode_channel_link_state(std::uint16_t message_type, std::string_view channel,
                                  std::string_view name, std::int64_t number, bool flag_a,
                                  bool flag_b) {
  return Message{message_type, join_fields({channel, name, DecimalText(number),
                                            flag_a ? "1" : "0", flag_b ? "1" : "0"})};
}

}  // namespace

ParseOutcome<ChannelBanCommand> parse_channel_ban_command(const Message& message) {
  ChannelBanKind kind;
  std::size_t required = 2;
  switch (message.message_type) {
    case kBanList: kind = ChannelBanKind::BanList; required = 1; break;
    case kBanAdd: kind = ChannelBanKind::BanAdd; break;
    case kBanRemove: kind = ChannelBanKind::BanRemove; break;
    case kBanClear: kind = ChannelBanKind::BanClear; required = 1; break;
    case kBanIp: kind = ChannelBanKind::BanIp; break;
    default: return OtherType{};
  }
  const std::vector<std::string_view> words = first_words(message.payload.view(), 2);
  if (words.size() < required) return Malformed{};
  ChannelBanCommand command{kind, std::string(words[0]), std::nullopt};
  if (words.size() == 2) command.ban = std::string(words[1]);
  return command;
}

std::expected<SharedBytes, FrameError> encode_421_frame(std::string_view channel,
                                                        std::string_view ban,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kBanLine, {channel, ban}, max_payload);
}

std::expected<SharedBytes, FrameError> encode_420_frame(std::string_view text,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kBanList, {text}, max_payload);
}

ParseOutcome<ChannelKick> parse_channel_kick(const Message& message) {
  if (message.message_type != kChannelKick) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < 2) return Malformed{};
  const std::optional<FieldRange> reason = locate_field(payload, 2);
  return ChannelKick{fields[0].in(message.payload), fields[1].in(message.payload),
                     reason ? reason->in(message.payload) : SharedBytes{}};
}

ParseOutcome<ChannelOpChange> parse_channel_op_change(const Message& message) {
  if (message.message_type != kOpGrant && message.message_type != kOpRemove) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2 || fields[0].empty()) return Malformed{};
  ChannelOpChange change{fields[0].in(message.payload), {}, message.message_type == kOpRemove};
  change.users.reserve(fields.size() - 1);
  for (std::size_t i = 1; i < fields.size(); ++i) {
    change.users.push_back(fields[i].in(message.payload));
  }
  return change;
}

std::optional<ChannelLinkState> parse_channel_voice(const Message& message) {
  return parse_channel_link_state(message, kChannelVoice);
}

std::optional<ChannelLinkState> parse_channel_public(const Message& message) {
  return parse_channel_link_state(message, kChannelPublic);
}

Message encode_channel_voice_message(std::string_view channel, std::string_view name,
                                     std::int64_t number, bool flag_a, bool flag_b) {
  return encode_channel_link_state(kChannelVoice, channel, name, number, flag_a, flag_b);
}

Message encode_channel_public_message(std::string_view channel, std::string_view name,
                                      std::int64_t number, bool flag_a, bool flag_b) {
  return encode_channel_link_state(kChannelPublic, channel, name, number, flag_a, flag_b);
}

ParseOutcome<FirstAndRest> parse_first_and_rest(const Message& message,
                                                std::uint16_t expected_type,
                                                std::size_t minimum_fields) {
  if (message.message_type != expected_type) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < minimum_fields || fields.empty()) return Malformed{};
  const std::optional<FieldRange> rest = locate_field(payload, 1);
  if (!rest) return Malformed{};
  return FirstAndRest{fields[0].in(message.payload), rest->in(message.payload)};
}

// A redirect needs the user and at least the server; the port may be left
// to the client.
ParseOutcome<FirstAndRest> parse_821(const Message& message) {
  return parse_first_and_rest(message, kRedirect, 2);
}

ParseOutcome<FirstAndRest> parse_822(const Message& message) {
  return parse_first_and_rest(message, kCycle, 2);
}

}  // namespace brellix::protocol

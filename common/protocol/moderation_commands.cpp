#include "protocol/moderation_commands.h"

#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kSetLevel = 606;
constexpr std::uint16_t kKill = 610;
constexpr std::uint16_t kNuke = 611;
constexpr std::uint16_t kUnregister = 8124;
constexpr std::uint16_t kMuzzle = 622;
constexpr std::uint16_t kUnmuzzle = 623;
constexpr std::uint16_t kInvertMuzzle = 8108;
constexpr std::uint16_t kChangeDataPort = 613;
constexpr std::uint16_t kChangeLinkSpeed = 625;
constexpr std::uint16_t kChangePassword = 753;
constexpr std::uint16_t kRegister = 10200;
constexpr std::uint16_t kSetServerPasswords = 8125;
constexpr std::uint16_t kVoice = 10211;
constexpr std::uint16_t kUnvoice = 10212;

ParseOutcome<TargetCommand> parse_target_command(const Message& message,
                                                 std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return TargetCommand{fields[0].in(message.payload), message.payload};
}

ParseOutcome<TargetValueCommand> parse_target_value_command(const Message& message,
                                                            std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2) return Malformed{};
  return TargetValueCommand{fields[0].in(message.payload), fields[1].in(message.payload),
                            message.payload};
}

// The first-space link form around one of the parsers above.
template <typename T, typename Parse>
std::optional<LinkedCommand<T>> parse_linked(const Message& message, std::uint16_t expected_type,
                                             Parse parse) {
  std::optional<LinkedSplit> split = split_linked_sender(message, expected_type);
  if (!split) return std::nullopt;
  ParseOutcome<T> inner = parse(split->inner);
  if (!inner) return std::nullopt;
  return LinkedCommand<T>{std::move(split->sender), std::move(inner).value()};
}

std::optional<SharedBytes> optional_field(const FieldList& fields, std::size_t index,
                                          const SharedBytes& payload) {
  if (index >= fields.size()) return std::nullopt;
  return fields[index].in(payload);
}

}  // namespace

ParseOutcome<TargetCommand> parse_610(const Message& message) {
  return parse_target_command(message, kKill);
}
ParseOutcome<TargetCommand> parse_611(const Message& message) {
  return parse_target_command(message, kNuke);
}
ParseOutcome<TargetCommand> parse_8124(const Message& message) {
  return parse_target_command(message, kUnregister);
}

std::optional<LinkedCommand<TargetCommand>> parse_linked_610(const Message& message) {
  return parse_linked<TargetCommand>(message, kKill, parse_610);
}
std::optional<LinkedCommand<TargetCommand>> parse_linked_611(const Message& message) {
  return parse_linked<TargetCommand>(message, kNuke, parse_611);
}
std::optional<LinkedCommand<TargetCommand>> parse_linked_8124(const Message& message) {
  return parse_linked<TargetCommand>(message, kUnregister, parse_8124);
}

ParseOutcome<TargetValueCommand> parse_606(const Message& message) {
  return parse_target_value_command(message, kSetLevel);
}
ParseOutcome<TargetValueCommand> parse_753(const Message& message) {
  return parse_target_value_command(message, kChangePassword);
}

std::optional<LinkedCommand<TargetValueCommand>> parse_linked_606(const Message& message) {
  return parse_linked<TargetValueCommand>(message, kSetLevel, parse_606);
}
std::optional<LinkedCommand<TargetValueCommand>> parse_linked_753(const Message& message) {
  return parse_linked<TargetValueCommand>(message, kChangePassword, parse_753);
}

ParseOutcome<MuzzleCommand> parse_muzzle(const Message& message) {
  MuzzleAction action;
  switch (message.message_type) {
    case kMuzzle: action = MuzzleAction::Muzzle; break;
    case kUnmuzzle: action = MuzzleAction::Unmuzzle; break;
    case kInvertMuzzle: action = MuzzleAction::Invert; break;
    default: return OtherType{};
  }
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return MuzzleCommand{fields[0].in(message.payload), message.payload, action};
}

std::optional<LinkedCommand<MuzzleCommand>> parse_linked_muzzle(const Message& message) {
  if (message.message_type != kMuzzle && message.message_type != kUnmuzzle) return std::nullopt;
  return parse_linked<MuzzleCommand>(message, message.message_type, parse_muzzle);
}

ParseOutcome<PortOrSpeedChange> parse_port_or_speed_change(const Message& message) {
  PortOrSpeedKind kind;
  switch (message.message_type) {
    case kChangeDataPort: kind = PortOrSpeedKind::DataPort; break;
    case kChangeLinkSpeed: kind = PortOrSpeedKind::LinkSpeed; break;
    default: return OtherType{};
  }
  const FieldList fields = split_fields(message.payload.view());
  PortOrSpeedChange change{SharedBytes{}, optional_field(fields, 1, message.payload),
                           message.payload, kind};
  if (!fields.empty()) change.target = fields[0].in(message.payload);
  return change;
}

std::optional<LinkedCommand<PortOrSpeedChange>> parse_linked_port_or_speed_change(
    const Message& message) {
  if (message.message_type != kChangeDataPort && message.message_type != kChangeLinkSpeed) {
    return std::nullopt;
  }
  return parse_linked<PortOrSpeedChange>(message, message.message_type,
                                         parse_port_or_speed_change);
}

ParseOutcome<RegisterCommand> parse_10200(const Message& message) {
  if (message.message_type != kRegister) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return RegisterCommand{fields[0].in(message.payload), optional_field(fields, 1, message.payload),
                         optional_field(fields, 2, message.payload),
                         optional_field(fields, 3, message.payload), message.payload};
}

std::optional<LinkedCommand<RegisterCommand>> parse_linked_10200(const Message& message) {
  if (message.message_type != kRegister) return std::nullopt;
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return std::nullopt;
  const std::optional<FieldRange> rest = locate_field(payload, 1);
  if (!rest) return std::nullopt;
  ParseOutcome<RegisterCommand> inner =
      parse_10200(Message{kRegister, rest->in(message.payload)});
  if (!inner) return std::nullopt;
  return LinkedCommand<RegisterCommand>{fields[0].in(message.payload), std::move(inner).value()};
}

ParseOutcome<std::string> parse_set_server_passwords(const Message& message) {
  if (message.message_type != kSetServerPasswords) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return Malformed{};
  return std::string(fields[0].in(payload));
}

ParseOutcome<ChannelVoiceCommand> parse_whitespace_pair_message(const Message& message) {
  ChannelVoiceKind kind;
  switch (message.message_type) {
    case kVoice: kind = ChannelVoiceKind::Voice; break;
    case kUnvoice: kind = ChannelVoiceKind::Unvoice; break;
    default: return OtherType{};
  }
  std::vector<std::string> words = split_words(message.payload.view());
  if (words.size() < 2) return Malformed{};
  ChannelVoiceCommand command{std::move(words.front()), {}, kind};
  words.erase(words.begin());
  command.nicks = std::move(words);
  return command;
}

}  // namespace brellix::protocol

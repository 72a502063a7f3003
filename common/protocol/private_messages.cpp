#include "protocol/private_messages.h"

#include <optional>
#include <string_view>

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kPrivateMessage = 205;
constexpr std::uint16_t kIgnoreList = 320;
constexpr std::uint16_t kIgnoreAdd = 322;
constexpr std::uint16_t kIgnoreRemove = 323;
constexpr std::uint16_t kIgnoreClear = 326;
constexpr std::uint16_t kFriends = 8115;

bool is_whitespace(char c) { return is_field_whitespace(static_cast<std::uint8_t>(c)); }

}  // namespace

ParseOutcome<PrivateMessage> parse_private_message(const Message& message) {
  if (message.message_type != kPrivateMessage) return OtherType{};
  const std::string_view payload = message.payload.view();
  const std::optional<FieldRange> target = first_field(payload);
  if (!target) return Malformed{};
  const std::optional<FieldRange> text = locate_field(payload, 1);
  return PrivateMessage{target->in(message.payload),
                        text ? text->in(message.payload) : SharedBytes{}, message.payload};
}

ParseOutcome<IgnoreCommand> parse_ignore_command(const Message& message) {
  switch (message.message_type) {
    case kIgnoreList: return IgnoreCommand{IgnoreCommand::Kind::List, {}};
    case kIgnoreClear: return IgnoreCommand{IgnoreCommand::Kind::Clear, {}};
    case kIgnoreAdd:
    case kIgnoreRemove:
      if (split_fields(message.payload.view()).empty()) return Malformed{};
      return IgnoreCommand{message.message_type == kIgnoreAdd ? IgnoreCommand::Kind::Add
                                                              : IgnoreCommand::Kind::Remove,
                           message.payload};
    default: return OtherType{};
  }
}

ParseOutcome<FriendsCommand> parse_friends_command(const Message& message) {
  if (message.message_type != kFriends) return OtherType{};
  const std::string_view payload = message.payload.view();
  std::size_t at = 0;
  while (at < payload.size() && is_whitespace(payload[at])) ++at;
  if (at == payload.size()) return Malformed{};
  const std::size_t word_start = at;
  while (at < payload.size() && !is_whitespace(payload[at])) ++at;
  const std::string_view word = payload.substr(word_start, at - word_start);

  while (at < payload.size() && is_whitespace(payload[at])) ++at;
  std::size_t end = payload.size();
  while (end > at && is_whitespace(payload[end - 1])) --end;
  const std::string_view argument = payload.substr(at, end - at);

  if (equals_ignoring_ascii_case(word, "list")) return FriendsCommand{FriendsCommand::Kind::List, {}};
  FriendsCommand::Kind kind;
  if (equals_ignoring_ascii_case(word, "add")) {
    kind = FriendsCommand::Kind::Add;
  } else if (equals_ignoring_ascii_case(word, "remove")) {
    kind = FriendsCommand::Kind::Remove;
  } else {
    return FriendsCommand{FriendsCommand::Kind::Unknown, {}};
  }
  if (argument.empty()) return Malformed{};
  return FriendsCommand{kind, std::string(argument)};
}

}  // namespace brellix::protocol

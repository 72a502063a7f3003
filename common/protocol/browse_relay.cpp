#include "protocol/browse_relay.h"

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {

namespace {

std::optional<DirectBrowseKind> direct_browse_kind_of(std::uint16_t type) {
  switch (type) {
    case 640: return DirectBrowseKind::Request;
    case 641: return DirectBrowseKind::Accept;
    case 642: return DirectBrowseKind::Error;
    default: return std::nullopt;
  }
}

std::uint16_t direct_browse_type(bool accept) { return accept ? 641 : 640; }

// The first field and, when there is a second field, the payload from it on.
std::optional<DataPortError> user_and_rest(const SharedBytes& payload) {
  const FieldList fields = split_fields(payload.view());
  if (fields.empty()) return std::nullopt;
  DataPortError out{fields[0].in(payload), std::nullopt};
  if (fields.size() >= 2) {
    if (const auto rest = locate_field(payload.view(), 1)) out.rest = rest->in(payload);
  }
  return out;
}

Message user_and_optional_rest(std::uint16_t type, std::string_view user,
                               std::optional<std::string_view> rest) {
  if (!rest) return Message{type, SharedBytes::copy_of(user)};
  return Message{type, join_fields({user, *rest})};
}

// Decimal text of a signed 128-bit number, a minus sign when negative.
std::string int128_text(__int128 value) {
  unsigned __int128 magnitude =
      value < 0 ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  char digits[48];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  return std::string(digits + at, sizeof digits - at);
}

}  // namespace

ParseOutcome<DirectBrowseRequest> parse_direct_browse(const Message& message) {
  const auto kind = direct_browse_kind_of(message.message_type);
  if (!kind) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return DirectBrowseRequest{fields[0].in(message.payload), message.payload, *kind};
}

std::optional<LinkedDirectBrowse> parse_linked_direct_browse(const Message& message) {
  if (message.message_type != 640 && message.message_type != 641) return std::nullopt;
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.empty()) return std::nullopt;
  const auto rest = locate_field(payload, 1);
  if (!rest) return std::nullopt;
  auto inner = parse_direct_browse(Message{message.message_type, rest->in(message.payload)});
  if (!inner) return std::nullopt;
  return LinkedDirectBrowse{fields[0].in(message.payload), std::move(inner).value()};
}

Message encode_640_message(std::string_view first, bool accept, std::string_view rest) {
  return Message{direct_browse_type(accept), join_fields({first, rest})};
}

Message encode_direct_browse_message(bool accept, std::string_view user,
                                     std::optional<DirectBrowseAddress> address) {
  if (!address) return Message{direct_browse_type(accept), SharedBytes::copy_of(user)};
  return Message{direct_browse_type(accept),
                 join_fields({user, DecimalText(address->address), DecimalText(address->port)})};
}

Message encode_642_message(std::string_view user, std::string_view text) {
  return Message{642, join_fields({user, quoted(text)})};
}

ParseOutcome<DataPortError> parse_626(const Message& message) {
  if (message.message_type != 626) return OtherType{};
  auto value = user_and_rest(message.payload);
  if (!value) return Malformed{};
  return std::move(*value);
}

Message encode_626_message(std::string_view user, std::optional<std::string_view> rest) {
  return user_and_optional_rest(626, user, rest);
}

ParseOutcome<UserPing> parse_751_752(const Message& message) {
  if (message.message_type != 751 && message.message_type != 752) return OtherType{};
  auto value = user_and_rest(message.payload);
  if (!value) return Malformed{};
  return UserPing{std::move(value->user), std::move(value->rest), message.message_type};
}

std::optional<Message> encode_751_752_message(std::uint16_t message_type, std::string_view user,
                                              std::optional<std::string_view> rest) {
  if (message_type != 751 && message_type != 752) return std::nullopt;
  return user_and_optional_rest(message_type, user, rest);
}

std::expected<SharedBytes, FrameError> encode_ban_list_end_frame(std::size_t max_payload) {
  return encode_frame(Message{615, SharedBytes()}, max_payload);
}

std::expected<SharedBytes, FrameError> encode_ban_list_entry_frame(
    std::string_view target, std::string_view name, std::string_view reason,
    std::uint64_t number, __int128 signed_number, std::size_t max_payload) {
  const std::string signed_text = int128_text(signed_number);
  return encode_joined_frame(616, {target, name, quoted(reason), DecimalText(number), signed_text},
                             max_payload);
}

}  // namespace brellix::protocol

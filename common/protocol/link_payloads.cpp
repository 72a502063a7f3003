#include "protocol/link_payloads.h"

#include <charconv>
#include <string>

#include "protocol/field_join.h"
#include "protocol/fields.h"
#include "protocol/scalars.h"

namespace brellix::protocol {

namespace {

bool all_digits(std::string_view bytes) {
  for (const char c : bytes) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<RouteId> parse_route_id(std::string_view bytes) {
  const auto value = parse_positive_decimal(bytes);
  if (!value) return std::nullopt;
  return RouteId{*value};
}

// Decimal u16 that is also the value's own decimal text: no leading zeros,
// though the single digit 0 is accepted.
std::optional<std::uint16_t> parse_canonical_decimal_u16(std::string_view bytes) {
  const auto value = parse_decimal_u16(bytes);
  if (!value || (bytes.size() > 1 && bytes[0] == '0')) return std::nullopt;
  return value;
}

// The inner payload is the tail of the received payload, shared.
SharedBytes tail_of(const Message& message, std::string_view tail) {
  return message.payload.slice_of(tail);
}

std::expected<Message, LinkEncodeError> within_limit(Message message, std::size_t limit) {
  if (message.payload.size() > limit) return std::unexpected(LinkEncodeError::TooLong);
  return message;
}

std::size_t decimal_length(std::int64_t value) { return DecimalText(value).view().size(); }

// Link-speed code of an 8017 field 8 that is not all digits: substrings
// tested in order, each later match replacing the earlier.
std::uint8_t link_speed_from_text(std::string_view field) {
  if (field.size() == 1) return 0;
  std::string lower(field);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 10> kMarks = {
      "14", "28", "33", "56", "64", "128", "cable", "dsl", "t1", "t3"};
  std::uint8_t code = 0;
  for (std::size_t i = 0; i < kMarks.size(); ++i) {
    if (lower.find(kMarks[i]) != std::string::npos) code = static_cast<std::uint8_t>(i + 1);
  }
  return code;
}

}  // namespace

std::optional<RouteId> route_id_from_int(std::int64_t value) {
  if (value < 1 || value > 2147483647) return std::nullopt;
  return RouteId{static_cast<std::uint32_t>(value)};
}

std::optional<std::uint16_t> parse_decimal_u16(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : bytes) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_first_space(
    std::string_view bytes) {
  const std::size_t space = bytes.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return std::pair{bytes.substr(0, space), bytes.substr(space + 1)};
}


std::expected<LinkEnvelope, LinkParseError> parse_8003_envelope(const Message& message,
                                                                std::size_t limit) {
  if (message.message_type != 8003) return std::unexpected(LinkParseError::OtherType);
  if (message.payload.size() > limit) return std::unexpected(LinkParseError::TooLong);
  const auto first = split_at_first_space(message.payload.view());
  if (!first) return std::unexpected(LinkParseError::Malformed);
  const auto second = split_at_first_space(first->second);
  if (!second) return std::unexpected(LinkParseError::Malformed);
  const auto inner_type = parse_canonical_decimal_u16(first->first);
  if (!inner_type) return std::unexpected(LinkParseError::Malformed);
  const auto route = parse_route_id(second->first);
  if (!route) return std::unexpected(LinkParseError::Malformed);
  return LinkEnvelope{tail_of(message, second->second), *inner_type, message, *route};
}

std::expected<LinkNotice, LinkParseError> parse_8003_notice(const Message& message,
                                                            std::size_t limit) {
  if (message.message_type != 8003) return std::unexpected(LinkParseError::OtherType);
  if (message.payload.size() > limit) return std::unexpected(LinkParseError::TooLong);
  auto envelope = parse_8003_envelope(message, limit);
  if (!envelope) return std::unexpected(envelope.error());
  const std::string_view inner = envelope->inner_payload.view();
  if (envelope->inner_type != 8015 || !inner.starts_with("404 ")) {
    return std::unexpected(LinkParseError::Malformed);
  }
  const auto category_and_text = split_at_first_space(inner.substr(4));
  if (!category_and_text) return std::unexpected(LinkParseError::Malformed);
  const std::string_view category = category_and_text->first;
  if (category.empty() || (category.size() > 1 && category[0] == '0') || !all_digits(category) ||
      category.size() > 2) {
    return std::unexpected(LinkParseError::Malformed);
  }
  unsigned value = 0;
  std::from_chars(category.data(), category.data() + category.size(), value);
  if (value >= 23) return std::unexpected(LinkParseError::Malformed);
  if (category_and_text->second.empty()) return std::unexpected(LinkParseError::EmptyText);
  return LinkNotice{tail_of(message, category_and_text->second), message, envelope->origin,
                    static_cast<std::uint8_t>(value)};
}

std::optional<RouteId> parse_8003_route_only(const Message& message, std::size_t limit) {
  if (message.message_type != 8003 || message.payload.size() > limit || message.payload.empty()) {
    return std::nullopt;
  }
  const auto first = split_at_first_space(message.payload.view());
  if (!first) return std::nullopt;
  const std::string_view type_field = first->first;
  if (type_field.empty() || type_field[0] == '0' || !all_digits(type_field)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(type_field.data(), type_field.data() + type_field.size(), value);
  if (ec != std::errc() || end != type_field.data() + type_field.size() || value < 65536 ||
      value > 2147483647) {
    return std::nullopt;
  }
  const auto second = split_at_first_space(first->second);
  return parse_route_id(second ? second->first : first->second);
}

std::expected<Message, LinkEncodeError> encode_8003_message(std::int32_t route,
                                                            const Message& inner,
                                                            std::size_t limit) {
  return within_limit(
      Message{8003, join_fields({DecimalText(inner.message_type), DecimalText(route),
                                 inner.payload})},
      limit);
}

std::size_t envelope_payload_room(std::uint16_t inner_type, std::int32_t route,
                                  std::size_t limit) {
  const std::size_t overhead = decimal_length(inner_type) + decimal_length(route) + 2;
  return limit > overhead ? limit - overhead : 0;
}

std::expected<Message, LinkEncodeError> encode_8015_message(std::uint8_t category,
                                                            std::string_view text,
                                                            std::size_t limit) {
  return within_limit(Message{8015, join_fields({"404", DecimalText(category), text})}, limit);
}

std::optional<std::uint64_t> notice_category_mode_bit(std::uint8_t category) {
  static constexpr std::array<std::uint64_t, 23> kBits = {
      0x4000,    0,         0,          0,          0,         0x100,     0x200,    0x400,
      0x800,     0x1000,    0x2000,     0x8000,     0x10000,   0x40000,   0x10000000,
      0x20000000, 0x4,      0x100000,   0x200000,   0x400000,  0x2000000, 0x1000000,
      0x4000000};
  if (category >= kBits.size() || kBits[category] == 0) return std::nullopt;
  return kBits[category];
}

std::expected<RelayedLinkMessage, LinkParseError> parse_8007(const Message& message,
                                                             std::size_t limit) {
  if (message.message_type != 8007) return std::unexpected(LinkParseError::OtherType);
  if (message.payload.size() > limit) return std::unexpected(LinkParseError::TooLong);
  const auto first = split_at_first_space(message.payload.view());
  if (!first) return std::unexpected(LinkParseError::Malformed);
  const auto second = split_at_first_space(first->second);
  if (!second) return std::unexpected(LinkParseError::Malformed);
  const auto third = split_at_first_space(second->second);
  if (!third) return std::unexpected(LinkParseError::Malformed);
  const auto target = parse_route_id(first->first);
  const auto origin = parse_route_id(second->first);
  const auto inner_type = parse_decimal_u16(third->first);
  if (!target || !origin || !inner_type) return std::unexpected(LinkParseError::Malformed);
  return RelayedLinkMessage{tail_of(message, third->second), *inner_type, *target, *origin};
}

std::expected<Message, LinkEncodeError> encode_8007_message(std::int32_t target,
                                                            std::int32_t origin,
                                                            const Message& inner,
                                                            std::size_t limit) {
  return within_limit(Message{8007, join_fields({DecimalText(target), DecimalText(origin),
                                                 DecimalText(inner.message_type),
                                                 inner.payload})},
                      limit);
}

std::expected<AddressedLinkMessage, LinkParseError> parse_8100(const Message& message,
                                                               std::size_t limit) {
  if (message.message_type != 8100) return std::unexpected(LinkParseError::OtherType);
  if (message.payload.size() > limit) return std::unexpected(LinkParseError::TooLong);
  if (message.payload.empty()) return std::unexpected(LinkParseError::Malformed);
  const auto first = split_at_first_space(message.payload.view());
  if (!first || first->first.empty()) return std::unexpected(LinkParseError::Malformed);
  const auto second = split_at_first_space(first->second);
  if (!second) return std::unexpected(LinkParseError::Malformed);
  const auto inner_type = parse_decimal_u16(second->first);
  if (!inner_type) return std::unexpected(LinkParseError::Malformed);
  return AddressedLinkMessage{tail_of(message, first->first), tail_of(message, second->second),
                              *inner_type};
}

std::expected<Message, LinkEncodeError> encode_8100_message(std::string_view addressee,
                                                            const Message& inner,
                                                            std::size_t limit) {
  if (addressee.empty() || addressee.find(' ') != std::string_view::npos) {
    return std::unexpected(LinkEncodeError::InvalidField);
  }
  return within_limit(
      Message{8100, join_fields({addressee, DecimalText(inner.message_type), inner.payload})},
      limit);
}

std::optional<Message> encode_8017_message(std::string_view name, const LinkedUserFigures& figures) {
  if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
  std::string payload(name);
  const auto append = [&payload](auto value) {
    payload += ' ';
    payload += std::to_string(value);
  };
  for (const auto value : figures.leading) append(static_cast<unsigned>(value));
  for (const auto value : figures.signed_values) append(static_cast<int>(value));
  append(static_cast<unsigned>(figures.link_speed));
  append(static_cast<unsigned>(figures.trailing));
  return Message{8017, SharedBytes::copy_of(payload)};
}

std::optional<LinkedUserUpdate> parse_8017(const Message& message) {
  if (message.message_type != 8017) return std::nullopt;
  const std::string_view payload = message.payload.view();
  std::array<std::string_view, 9> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < fields.size() && at < payload.size()) {
    if (payload[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = payload.find(' ', at);
    if (end == std::string_view::npos) end = payload.size();
    fields[count++] = payload.substr(at, end - at);
    at = end;
  }
  if (count != fields.size()) return std::nullopt;

  LinkedUserUpdate update;
  update.name = std::string(fields[0]);
  static constexpr std::array<std::size_t, 7> kNumberFields = {1, 2, 3, 4, 5, 6, 8};
  for (std::size_t i = 0; i < kNumberFields.size(); ++i) {
    if (const auto value = parse_int_literal(fields[kNumberFields[i]])) {
      update.numbers[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFF);
    }
  }
  const std::string_view speed = fields[7];
  if (all_digits(speed)) {
    const auto value = parse_int_literal(speed);
    update.link_speed = value ? static_cast<std::uint8_t>(static_cast<std::uint32_t>(*value) & 0xFF)
                              : 0;
  } else {
    update.link_speed = link_speed_from_text(speed);
  }
  return update;
}

std::optional<SharedBytes> parse_8004(const Message& message) {
  if (message.message_type != 8004) return std::nullopt;
  return message.payload;
}

std::optional<SharedBytes> parse_8109(const Message& message) {
  if (message.message_type != 8109) return std::nullopt;
  return message.payload;
}

Parsed8120 parse_8120(const Message& message) {
  if (message.message_type != 8120) return {};
  if (message.payload.empty()) return Parsed8120{Parse8120Status::EmptyPayload, {}, {}};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.size() < 2) return Parsed8120{Parse8120Status::FewerThanTwoFields, {}, {}};
  return Parsed8120{Parse8120Status::Parsed, fields[0].in(message.payload),
                    fields[1].in(message.payload)};
}

std::expected<SharedBytes, FrameError> encode_empty_8120_frame(std::size_t max_payload) {
  return encode_frame(Message{8120, SharedBytes()}, max_payload);
}

}  // namespace brellix::protocol

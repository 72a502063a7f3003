#include "protocol/user_info.h"

#include "protocol/field_join.h"
#include "protocol/fields.h"
#include "protocol/scalars.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kLinkSpeedChange = 700;
constexpr std::uint16_t kPasswordChange = 701;
constexpr std::uint16_t kDataPortChange = 703;
constexpr std::uint16_t kWhois = 603;
constexpr std::uint16_t kWhoisReply = 604;
constexpr std::uint16_t kWhowasReply = 605;
constexpr std::uint16_t kWhowas = 10121;
constexpr std::uint16_t kLinkSpeedReply = 601;
constexpr std::uint16_t kHotlistAccepted = 301;
constexpr std::uint16_t kHotlistRefused = 302;

constexpr std::uint32_t kMaxLinkSpeed = 10;

ParseOutcome<SharedBytes> parse_whole_payload_with_field(const Message& message,
                                                         std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  if (split_fields(message.payload.view()).empty()) return Malformed{};
  return message.payload;
}

void append_separator(ByteBuffer& out) {
  if (!out.empty()) out.push_back(' ');
}

}  // namespace

std::optional<LinkedSplit> split_linked_sender(const Message& message,
                                               std::uint16_t expected_type) {
  if (message.message_type != expected_type) return std::nullopt;
  const std::size_t space = message.payload.view().find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  return LinkedSplit{message.payload.slice(0, space),
                     Message{expected_type, message.payload.slice_from(space + 1)}};
}

ParseOutcome<std::uint32_t> parse_700(const Message& message) {
  if (message.message_type != kLinkSpeedChange) return OtherType{};
  const std::optional<std::int32_t> value = parse_int_literal(message.payload.view());
  // Taken as unsigned, a negative value is far above the limit.
  if (!value || static_cast<std::uint32_t>(*value) > kMaxLinkSpeed) return Malformed{};
  return static_cast<std::uint32_t>(*value);
}

ParseOutcome<SharedBytes> parse_701(const Message& message) {
  if (message.message_type != kPasswordChange) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return fields[0].in(message.payload);
}

std::optional<LinkedCommand<SharedBytes>> parse_linked_701(const Message& message) {
  std::optional<LinkedSplit> split = split_linked_sender(message, kPasswordChange);
  if (!split) return std::nullopt;
  ParseOutcome<SharedBytes> inner = parse_701(split->inner);
  if (!inner) return std::nullopt;
  return LinkedCommand<SharedBytes>{std::move(split->sender), std::move(inner).value()};
}

ParseOutcome<DataPortChange> parse_703(const Message& message) {
  if (message.message_type != kDataPortChange) return OtherType{};
  const std::optional<std::uint16_t> port = parse_u16_literal(message.payload.view());
  if (!port) return Malformed{};
  return DataPortChange{*port, message};
}

std::optional<LinkedCommand<std::uint16_t>> parse_linked_703(const Message& message) {
  std::optional<LinkedSplit> split = split_linked_sender(message, kDataPortChange);
  if (!split) return std::nullopt;
  const std::optional<std::uint16_t> port = parse_u16_literal(split->inner.payload.view());
  if (!port) return std::nullopt;
  return LinkedCommand<std::uint16_t>{std::move(split->sender), *port};
}

std::optional<Message> encode_703_message(std::string_view nick, std::string_view port_text) {
  if (nick.empty() || nick.find(' ') != std::string_view::npos) return std::nullopt;
  if (!parse_u16_literal(port_text)) return std::nullopt;
  return Message{kDataPortChange, join_fields({nick, port_text})};
}

ParseOutcome<SharedBytes> parse_603(const Message& message) {
  return parse_whole_payload_with_field(message, kWhois);
}

ParseOutcome<SharedBytes> parse_10121(const Message& message) {
  return parse_whole_payload_with_field(message, kWhowas);
}

Message encode_604_message(const WhoisRecord& record) {
  ByteBuffer out;
  append_field(out, record.nick);
  append_quoted_field(out, record.level);
  append_decimal_field(out, record.online_seconds);
  append_quoted_field(out, record.channels);
  append_quoted_field(out, record.status);
  append_decimal_field(out, record.shared_files);
  append_decimal_field(out, record.downloads);
  append_decimal_field(out, record.uploads);
  append_field(out, DecimalText(record.link_speed));
  append_quoted_field(out, record.client_info);
  if (record.extended) {
    const WhoisExtended& extended = *record.extended;
    append_decimal_field(out, extended.total_downloads);
    append_decimal_field(out, extended.total_uploads);
    append_field(out, extended.ip_address);
    append_field(out, extended.connecting_port);
    append_field(out, extended.data_port);
    append_field(out, extended.email);
    append_field(out, extended.server);
  }
  return Message{kWhoisReply, out.freeze()};
}

Message encode_605_message(std::string_view nick, std::string_view level, std::uint64_t number) {
  ByteBuffer out;
  append_field(out, nick);
  append_quoted_field(out, level);
  append_decimal_field(out, number);
  return Message{kWhowasReply, out.freeze()};
}

Message encode_10121_message(std::string_view nick, std::uint64_t first_number,
                             std::string_view server, std::uint64_t second_number,
                             std::string_view text) {
  ByteBuffer out;
  append_field(out, nick);
  append_decimal_field(out, first_number);
  append_field(out, server);
  append_decimal_field(out, second_number);
  append_quoted_field(out, text);
  return Message{kWhowas, out.freeze()};
}

std::expected<SharedBytes, FrameError> encode_601_frame(std::string_view nick,
                                                        std::uint8_t link_speed,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kLinkSpeedReply, {nick, DecimalText(link_speed)}, max_payload);
}

std::expected<SharedBytes, FrameError> encode_301_frame(std::string_view text,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kHotlistAccepted, {text}, max_payload);
}

std::expected<SharedBytes, FrameError> encode_302_frame(std::string_view text,
                                                        std::size_t max_payload) {
  return encode_joined_frame(kHotlistRefused, {text}, max_payload);
}

void append_field(ByteBuffer& out, std::string_view text) {
  append_separator(out);
  out.append(text);
}

void append_quoted_field(ByteBuffer& out, std::string_view text) {
  append_separator(out);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void append_decimal_field(ByteBuffer& out, std::uint64_t value) {
  append_field(out, DecimalText(value));
}

}  // namespace brellix::protocol

#include "protocol/server_control.h"

#include <charconv>
#include <limits>

#include "protocol/field_join.h"
#include "protocol/fields.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kConnect = 10100;
constexpr std::uint16_t kDisconnect = 10101;
constexpr std::uint16_t kKillServer = 10110;
constexpr std::uint16_t kRemoveServer = 10111;
constexpr std::uint16_t kServerPing = 750;
constexpr std::uint16_t kLinkPing = 10120;
constexpr std::uint16_t kStatsLine = 214;
constexpr std::uint16_t kStatsRequest = 215;
constexpr std::uint16_t kStatsEmpty = 217;
constexpr std::uint16_t kZeroStatsRequest = 10123;
constexpr std::uint16_t kZeroStatsReply = 10124;
constexpr std::uint16_t kServerStats = 10115;
constexpr std::uint16_t kSoftwareList = 10118;
constexpr std::uint16_t kConfig = 810;
constexpr std::uint16_t kBlock = 8105;
constexpr std::uint16_t kBlockList = 8107;

constexpr std::int64_t kBytesPerGib = std::int64_t{1} << 30;

// Unsigned decimal digits (at least one) into 64 bits; nothing on overflow.
std::optional<std::uint64_t> read_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An optional "+" or "-", then digits; within the signed 64-bit range.
std::optional<std::int64_t> read_signed_decimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const std::optional<std::uint64_t> magnitude = read_digits(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// An optional "+", then digits; within 32 bits.
std::optional<std::uint32_t> read_unsigned_32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::optional<std::uint64_t> value = read_digits(text);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::string_view trim_field_whitespace(std::string_view text) {
  while (!text.empty() && is_field_whitespace(static_cast<std::uint8_t>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_field_whitespace(static_cast<std::uint8_t>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

ParseOutcome<SharedBytes> whole_payload(const Message& message, std::uint16_t expected_type) {
  if (message.message_type != expected_type) return OtherType{};
  return message.payload;
}

// Room for any finite double in fixed notation: a sign, up to 309 integer
// digits, the point and two decimals.
constexpr std::size_t kFixedTwoCapacity = std::numeric_limits<double>::max_exponent10 + 8;

void append_fixed_two(std::string& out, double value) {
  char digits[kFixedTwoCapacity];
  const std::to_chars_result written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
  out.append(digits, written.ptr);
}

}  // namespace

ParseOutcome<ServerControlCommand> parse_server_control(const Message& message) {
  ServerControlKind kind;
  switch (message.message_type) {
    case kConnect: {
      const FieldList fields = split_fields(message.payload.view());
      if (fields.empty()) return Malformed{};
      return ServerControlCommand{ServerControlKind::Connect, fields[0].in(message.payload)};
    }
    case kDisconnect: kind = ServerControlKind::Disconnect; break;
    case kKillServer: kind = ServerControlKind::KillServer; break;
    case kRemoveServer: kind = ServerControlKind::RemoveServer; break;
    default: return OtherType{};
  }
  const std::string_view server = trim_field_whitespace(message.payload.view());
  if (server.empty()) return Malformed{};
  return ServerControlCommand{kind, message.payload.slice_of(server)};
}

ParseOutcome<SharedBytes> parse_server_ping(const Message& message) {
  if (message.message_type != kServerPing) return OtherType{};
  const FieldList fields = split_fields(message.payload.view());
  if (fields.empty()) return Malformed{};
  return fields[0].in(message.payload);
}

std::expected<SharedBytes, FrameError> encode_server_ping_frame(std::string_view text,
                                                                std::size_t max_payload) {
  return encode_joined_frame(kServerPing, {text}, max_payload);
}

ParseOutcome<LinkPing> parse_10120(const Message& message) {
  if (message.message_type != kLinkPing) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < 2) return Malformed{};
  const std::optional<std::int64_t> number = read_signed_decimal(fields[0].in(payload));
  const std::optional<std::uint32_t> time = read_unsigned_32(fields[1].in(payload));
  if (!number || !time) return Malformed{};

  LinkPing ping{*number, *time, std::nullopt};
  const auto is_pingall = [&](std::size_t i) { return fields[i].in(payload) == "pingall"; };
  if (fields.size() == 5 && is_pingall(2)) {
    ping.pingall = PingallPart{fields[3].in(message.payload), fields[4].in(message.payload)};
  } else if (fields.size() == 4 && is_pingall(2) && payload.back() == ' ' &&
             (payload.size() == 1 || payload[payload.size() - 2] != ' ')) {
    // The trailing separator stands for an empty fifth field.
    ping.pingall = PingallPart{fields[3].in(message.payload), SharedBytes{}};
  }
  return ping;
}

std::optional<Message> encode_10120_message(std::uint64_t ping_number, std::uint32_t send_time) {
  if (ping_number == 0 || send_time == 0) return std::nullopt;
  return Message{kLinkPing, join_fields({DecimalText(ping_number), DecimalText(send_time)})};
}

std::expected<SharedBytes, FrameError> encode_214_frame(std::int32_t users, std::int32_t files,
                                                        std::int64_t size_bytes,
                                                        std::size_t max_payload) {
  return encode_joined_frame(
      kStatsLine,
      {DecimalText(users), DecimalText(files), DecimalText(size_bytes / kBytesPerGib)},
      max_payload);
}

std::optional<std::expected<SharedBytes, FrameError>> reply_215_with_217(const Message& message,
                                                                          std::size_t max_payload) {
  if (message.message_type != kStatsRequest) return std::nullopt;
  return encode_empty_typed_frame(kStatsEmpty, max_payload);
}

std::optional<std::expected<SharedBytes, FrameError>> reply_10123_with_10124(
    const Message& message, std::size_t max_payload) {
  if (message.message_type != kZeroStatsRequest) return std::nullopt;
  return encode_joined_frame(kZeroStatsReply, {"0 0 0 0 0"}, max_payload);
}

std::string format_10115_text(const ServerStatsRecord& record) {
  std::string text;
  text.reserve(256);
  const auto integer = [&text](auto value) {
    text.append(DecimalText(value).view());
    text.push_back(' ');
  };
  const auto fixed = [&text](double value) {
    append_fixed_two(text, value);
    text.push_back(' ');
  };
  integer(record.value1);
  integer(record.value2);
  integer(record.value3);
  integer(record.value4);
  integer(record.value5);
  integer(record.value6);
  integer(record.value7);
  integer(record.value8);
  integer(record.value9);
  integer(record.value10);
  fixed(record.value11);
  fixed(record.value12);
  fixed(record.value13);
  integer(record.value14);
  integer(record.value15);
  text.push_back('0');
  return text;
}

std::expected<SharedBytes, FrameError> encode_10115_frame(const ServerStatsRecord& record,
                                                          std::size_t max_payload) {
  return encode_joined_frame(kServerStats, {format_10115_text(record)}, max_payload);
}

std::expected<SharedBytes, FrameError> encode_10118_frame(std::string_view software,
                                                          std::uint64_t count,
                                                          std::size_t max_payload) {
  return encode_joined_frame(kSoftwareList, {list_field(software), DecimalText(count)},
                             max_payload);
}

std::expected<SharedBytes, FrameError> encode_empty_10118_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kSoftwareList, max_payload);
}

ParseOutcome<SharedBytes> parse_810(const Message& message) {
  return whole_payload(message, kConfig);
}

ParseOutcome<TypedPayload> parse_8105_8107(const Message& message) {
  if (message.message_type < kBlock || message.message_type > kBlockList) return OtherType{};
  return TypedPayload{message.message_type, message.payload};
}

ParseOutcome<SharedBytes> parse_8122(const Message& message) { return whole_payload(message, 8122); }
ParseOutcome<SharedBytes> parse_8123(const Message& message) { return whole_payload(message, 8123); }
ParseOutcome<SharedBytes> parse_8126(const Message& message) { return whole_payload(message, 8126); }
ParseOutcome<SharedBytes> parse_8127(const Message& message) { return whole_payload(message, 8127); }
ParseOutcome<SharedBytes> parse_8128(const Message& message) { return whole_payload(message, 8128); }

}  // namespace brellix::protocol

#include "protocol/login.h"

#include "protocol/field_join.h"

namespace brellix::protocol {
namespace {

constexpr std::uint16_t kLogin = 2;
constexpr std::uint16_t kPasswordCheck = 11;
constexpr std::uint16_t kPasswordOk = 12;

constexpr std::uint8_t kDataPortField = 3;
constexpr std::uint8_t kLastField = 5;

LoginParseError missing(std::uint8_t field) {
  return {LoginParseError::Kind::MissingField, field};
}
LoginParseError bad_quoting(std::uint8_t field) {
  return {LoginParseError::Kind::BadQuoting, field};
}

// ASCII digits only (leading zeros allowed, no sign), at most `limit`.
std::optional<std::uint32_t> read_bounded_digits(std::string_view text, std::uint32_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps the 32-bit accumulator from overflowing.
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<FieldRange, LoginParseError> read_login_field(const Message& message,
                                                            std::size_t& position,
                                                            std::uint8_t field) {
  const std::string_view payload = message.payload.view();
  std::size_t at = position;
  while (at < payload.size() && payload[at] == ' ') ++at;
  if (at >= payload.size()) return std::unexpected(missing(field));

  if (payload[at] == '"') {
    if (at + 1 == payload.size()) return std::unexpected(bad_quoting(field));
    const std::size_t close = payload.find('"', at + 1);
    if (close == std::string_view::npos) return std::unexpected(bad_quoting(field));
    if (close + 1 < payload.size() && payload[close + 1] != ' ') {
      return std::unexpected(bad_quoting(field));
    }
    position = close + 1;
    return FieldRange{at + 1, close};
  }

  std::size_t end = payload.find(' ', at);
  if (end == std::string_view::npos) end = payload.size();
  if (payload.substr(at, end - at).find('"') != std::string_view::npos) {
    return std::unexpected(bad_quoting(field));
  }
  position = end;
  return FieldRange{at, end};
}

LoginParseOutcome parse_login(const Message& message) {
  if (message.message_type != kLogin) return OtherType{};
  const std::string_view payload = message.payload.view();
  if (payload.find('\0') != std::string_view::npos) {
    return LoginParseError{LoginParseError::Kind::NulByte, 0};
  }

  FieldRange fields[kLastField];
  std::size_t position = 0;
  for (std::uint8_t field = 1; field <= kLastField; ++field) {
    std::expected<FieldRange, LoginParseError> range = read_login_field(message, position, field);
    if (!range) return range.error();
    fields[field - 1] = *range;
    // Fields 1 to 4 must leave room for the next one; field 5 may end the payload.
    if (field < kLastField && position == payload.size()) {
      return missing(static_cast<std::uint8_t>(field + 1));
    }
  }

  const std::optional<std::uint32_t> port =
      read_bounded_digits(fields[kDataPortField - 1].in(payload), 65535);
  if (!port) return LoginParseError{LoginParseError::Kind::InvalidDataPort, 0};
  const std::optional<std::uint32_t> speed =
      read_bounded_digits(fields[kLastField - 1].in(payload), 10);
  if (!speed) return LoginParseError{LoginParseError::Kind::InvalidLinkSpeed, 0};

  return LoginRequest{fields[0].in(message.payload),
                      fields[1].in(message.payload),
                      static_cast<std::uint16_t>(*port),
                      fields[3].in(message.payload),
                      static_cast<std::uint8_t>(*speed),
                      message.payload.slice_from(position)};
}

ParseOutcome<PasswordCheckRequest> parse_password_check(const Message& message) {
  if (message.message_type != kPasswordCheck) return OtherType{};
  const std::string_view payload = message.payload.view();
  const FieldList fields = split_fields(payload);
  if (fields.size() < 2) return Malformed{};
  return PasswordCheckRequest{std::string(fields[0].in(payload)),
                              std::string(fields[1].in(payload))};
}

std::expected<SharedBytes, FrameError> encode_password_ok_frame(std::size_t max_payload) {
  return encode_empty_typed_frame(kPasswordOk, max_payload);
}

}  // namespace brellix::protocol

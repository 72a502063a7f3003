#include "protocol/scalars.h"

namespace brellix::protocol {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

struct Literal {
  bool negative = false;
  bool hexadecimal = false;
  std::string_view digits;
};

// Sign and radix prefix of the literal forms; nothing when no digit is left.
std::optional<Literal> split_literal(std::string_view bytes) {
  Literal literal;
  if (bytes.empty()) return std::nullopt;
  if (bytes.front() == '+' || bytes.front() == '-') {
    literal.negative = bytes.front() == '-';
    bytes.remove_prefix(1);
  }
  if (bytes.starts_with("0x") || bytes.starts_with("0X")) {
    literal.hexadecimal = true;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with('$') || bytes.starts_with('x') || bytes.starts_with('X')) {
    literal.hexadecimal = true;
    bytes.remove_prefix(1);
  }
  if (bytes.empty()) return std::nullopt;
  literal.digits = bytes;
  return literal;
}

// Accumulates the digits; nothing on a bad digit or once `limit` is passed.
std::optional<std::uint64_t> accumulate(const Literal& literal, std::uint64_t limit) {
  const std::uint64_t radix = literal.hexadecimal ? 16 : 10;
  std::uint64_t value = 0;
  for (const char c : literal.digits) {
    std::optional<unsigned> digit;
    if (literal.hexadecimal) {
      digit = hex_value(c);
    } else if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    }
    if (!digit) return std::nullopt;
    value = value * radix + *digit;
    if (value > limit) return std::nullopt;
  }
  return value;
}

}  // namespace

std::expected<std::uint32_t, PositiveDecimalError> parse_positive_decimal(std::string_view bytes) {
  if (bytes.empty() || (bytes.size() > 1 && bytes.front() == '0')) {
    return std::unexpected(PositiveDecimalError::NotANumber);
  }
  for (const char c : bytes) {
    if (!is_digit(c)) return std::unexpected(PositiveDecimalError::NotANumber);
  }
  std::uint64_t value = 0;
  for (const char c : bytes) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(PositiveDecimalError::OutOfRange);
    value = value * 10 + digit;
  }
  if (value == 0 || value > 2147483647u) return std::unexpected(PositiveDecimalError::OutOfRange);
  return static_cast<std::uint32_t>(value);
}

std::optional<std::int32_t> parse_int_literal(std::string_view bytes) {
  const auto literal = split_literal(bytes);
  if (!literal) return std::nullopt;
  if (literal->hexadecimal && !literal->negative) {
    const auto value = accumulate(*literal, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
  }
  // Decimal, or negative hexadecimal: the magnitude may reach 2^31 only when
  // negative. Checking the 32-bit bound as digits accumulate also keeps the
  // 64-bit accumulator from overflowing.
  const std::uint64_t limit = literal->negative ? 2147483648u : 2147483647u;
  const auto value = accumulate(*literal, limit);
  if (!value) return std::nullopt;
  const std::int64_t signed_value =
      literal->negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value);
  return static_cast<std::int32_t>(signed_value);
}

std::optional<std::uint16_t> parse_u16_literal(std::string_view bytes) {
  const auto literal = split_literal(bytes);
  if (!literal) return std::nullopt;
  const auto value = accumulate(*literal, 65535);
  if (!value) return std::nullopt;
  if (literal->negative && *value != 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

PortOrSpeedValue parse_port_or_speed_value(PortOrSpeedKind kind, std::string_view value) {
  const auto parsed = parse_u16_literal(value);
  switch (kind) {
    case PortOrSpeedKind::LinkSpeed:
      if (parsed && *parsed <= 10) return {PortOrSpeedValue::Kind::Speed, *parsed};
      break;
    case PortOrSpeedKind::DataPort:
      if (parsed) return {PortOrSpeedValue::Kind::Port, *parsed};
      break;
  }
  return {PortOrSpeedValue::Kind::InvalidValue, 0};
}

std::uint64_t hash_fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool is_server_pong(std::uint16_t message_type, std::string_view user) {
  if (message_type != 752 || user.size() != 6) return false;
  constexpr std::string_view kServer = "server";
  for (std::size_t i = 0; i < kServer.size(); ++i) {
    char c = user[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kServer[i]) return false;
  }
  return true;
}

}  // namespace brellix::protocol

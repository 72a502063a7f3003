// Scalar fields of payloads: the number parsers of numeric fields, the
// port-or-speed value of types 613 and 625, the FNV-1a hash of byte strings
// and the server-pong predicate. They never return a partial value.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace brellix::protocol {

// Decimal from 1 to 2,147,483,647 without sign or leading zero (route ids).
enum class PositiveDecimalError : std::uint8_t {
  NotANumber,  // empty, a byte outside 0-9, or a leading zero
  OutOfRange,  // 0, above 2,147,483,647, or past 64 bits
};
std::expected<std::uint32_t, PositiveDecimalError> parse_positive_decimal(std::string_view bytes);

// A signed 32-bit literal: optional sign, decimal or hexadecimal after "$",
// "0x", "0X", "x" or "X". Unsigned hexadecimal up to 0xFFFFFFFF is read as the
// 32-bit pattern (0xFFFFFFFF is -1).
std::optional<std::int32_t> parse_int_literal(std::string_view bytes);

// An unsigned 16-bit literal in the same forms; with a minus sign only 0.
std::optional<std::uint16_t> parse_u16_literal(std::string_view bytes);

// Which change a port-or-speed command asks for: the data port (type 613) or
// the link speed (type 625).
enum class PortOrSpeedKind : std::uint8_t { DataPort = 0, LinkSpeed = 1 };

struct PortOrSpeedValue {
  enum class Kind : std::uint8_t { Port, Speed, InvalidValue };
  Kind kind = Kind::InvalidValue;
  std::uint16_t value = 0;  // the port, or the link speed 0 to 10

  friend bool operator==(const PortOrSpeedValue&, const PortOrSpeedValue&) = default;
};
// The value text of a change that has a target and a value.
PortOrSpeedValue parse_port_or_speed_value(PortOrSpeedKind kind, std::string_view value);

// 64-bit FNV-1a; the empty input gives the offset basis 0xcbf29ce484222325.
std::uint64_t hash_fnv1a64(std::string_view bytes);

// A type-752 user ping whose user field is "server" in any ASCII case.
bool is_server_pong(std::uint16_t message_type, std::string_view user);

}  // namespace brellix::protocol

#include "links/codec/link_fields.h"

#include <limits>

#include "support/unicode.h"

namespace brellix::links {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int64_t> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> convert(std::string_view bytes, LinkTextMode from, LinkTextMode to) {
  auto text = decode_link_field(from, bytes);
  if (!text) return std::nullopt;
  return encode_link_field(to, *text);
}

}  // namespace

std::string lower_ascii_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::int64_t parse_decimal_i64(std::string_view text) { return read_decimal(text).value_or(0); }

std::optional<std::int64_t> try_parse_decimal_i64(std::string_view text) { return read_decimal(text); }

std::uint32_t parse_decimal_u32(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(parse_decimal_i64(text)));
}

std::optional<std::int32_t> parse_field_i32(std::span<const std::string> fields, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  auto value = read_decimal(fields[index]);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> parse_link_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t prefix = 0;
  if (text.starts_with('$') || text.starts_with('x') || text.starts_with('X')) {
    prefix = 1;
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    prefix = 2;
  }
  if (prefix == 0) {
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
    if (!negative) return read_decimal(text);
    return read_decimal("-" + std::string(text));
  }
  text.remove_prefix(prefix);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (negative) {
    if (value > (std::uint64_t{1} << 63)) return std::nullopt;
    return static_cast<std::int64_t>(0 - value);
  }
  return static_cast<std::int64_t>(value);
}

void push_quoted_field(std::string& payload, std::string_view text) {
  if (!text.empty() && text.find(' ') == std::string_view::npos) {
    payload.append(text);
    return;
  }
  payload.push_back('"');
  payload.append(text);
  payload.push_back('"');
}

std::optional<std::string> recode_payload_prefix(std::string_view payload, LinkTextMode source,
                                                 std::size_t prefix_length, LinkTextMode target) {
  if (prefix_length > payload.size()) return std::nullopt;
  if (source == target) return std::string(payload);
  auto prefix = convert(payload.substr(0, prefix_length), source, target);
  if (!prefix) return std::nullopt;
  prefix->append(payload.substr(prefix_length));
  return prefix;
}

}  // namespace brellix::links

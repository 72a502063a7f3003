#include "import/tolvane_text.h"

#include <fmt/format.h>

#include <limits>

#include "channels/text_utilities.h"
#include "encoding/cp932.h"
#include "support/unicode.h"

namespace brellix::import {

StrictLines cut_strict_lines(std::string_view bytes) {
  StrictLines cut;
  auto& lines = cut.lines;
  const auto fail = [&](std::uint64_t number, LineProblem problem) {
    cut.fault = LineFault{number, problem};
    return std::move(cut);
  };
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    ++number;
    const auto feed = bytes.find('\n', start);
    std::string_view line;
    if (feed == std::string_view::npos) {
      line = bytes.substr(start);
      start = bytes.size();
    } else {
      if (feed == start || bytes[feed - 1] != '\r') return fail(number, LineProblem::BareLineFeed);
      line = bytes.substr(start, feed - 1 - start);
      start = feed + 1;
    }
    if (line.find('\r') != std::string_view::npos) {
      return fail(number, LineProblem::StrayCarriageReturn);
    }
    if (line.find('\0') != std::string_view::npos) return fail(number, LineProblem::Nul);
    lines.push_back({number, line});
  }
  return cut;
}

std::vector<NumberedLine> split_lenient_lines(std::string_view bytes) {
  std::vector<NumberedLine> lines;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < bytes.size()) {
    ++number;
    const auto feed = bytes.find('\n', start);
    auto line = feed == std::string_view::npos ? bytes.substr(start) : bytes.substr(start, feed - start);
    start = feed == std::string_view::npos ? bytes.size() : feed + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({number, line});
  }
  return lines;
}

bool is_blank_byte(unsigned char byte) { return byte <= 0x20; }

std::string_view trim_blanks(std::string_view bytes) {
  while (!bytes.empty() && is_blank_byte(static_cast<unsigned char>(bytes.front()))) bytes.remove_prefix(1);
  while (!bytes.empty() && is_blank_byte(static_cast<unsigned char>(bytes.back()))) bytes.remove_suffix(1);
  return bytes;
}

std::vector<std::string_view> split_folder_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  auto rest = trim_blanks(line);
  while (!rest.empty()) {
    std::string_view field;
    const auto closing = rest.front() == '"' ? rest.find('"', 1) : std::string_view::npos;
    if (closing != std::string_view::npos) {
      field = rest.substr(0, closing + 1);
      rest.remove_prefix(closing + 1);
    } else if (const auto space = rest.find(' '); space != std::string_view::npos) {
      field = rest.substr(0, space);
      rest.remove_prefix(space);
    } else {
      field = rest;
      rest = {};
    }
    field = trim_blanks(field);
    if (field.size() >= 2 && field.front() == '"' && field.back() == '"') field = field.substr(1, field.size() - 2);
    fields.push_back(field);
    while (!rest.empty() && is_blank_byte(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  }
  return fields;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

namespace {

std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t maximum) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::optional<std::int64_t> parse_plus_decimal(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  return parse_plain_decimal(field);
}

std::optional<std::int64_t> parse_plain_decimal(std::string_view field) {
  const auto value = digits_value(field, kI64Max);
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

bool has_control_character(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const auto code = support::next_code_point(text, offset);
    if (!code) return true;
    if (*code < 0x20 || (*code >= 0x7F && *code <= 0x9F)) return true;
  }
  return false;
}

bool is_channel_name_text(std::string_view name) {
  return !name.empty() && name.size() <= 32 && name.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

std::optional<std::int64_t> parse_i64_text(std::string_view field) {
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  const auto value = digits_value(field, negative ? kI64Max + 1 : kI64Max);
  if (!value) return std::nullopt;
  if (negative) return *value == kI64Max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*value);
  return static_cast<std::int64_t>(*value);
}

std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::array<std::uint8_t, 4> address{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto octet = text.substr(0, dot);
    if (octet.size() > 1 && octet.front() == '0') return std::nullopt;
    const auto value = digits_value(octet, 255);
    if (!value) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(*value);
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return address;
}

std::string format_ipv4(const std::array<std::uint8_t, 4>& address) {
  return fmt::format("{}.{}.{}.{}", address[0], address[1], address[2], address[3]);
}

std::string describe(const MotdTextError& error) {
  switch (error.problem) {
    case MotdTextProblem::NotCp932: return "is not CP932";
    case MotdTextProblem::BareLineFeed: return "has LF without CR";
    case MotdTextProblem::StrayCarriageReturn: return "has CR without LF";
    case MotdTextProblem::Nul: return "has a NUL character";
    case MotdTextProblem::LineTooLong:
      return fmt::format("is {} bytes, over the {}-byte client limit", error.size, error.limit);
  }
  return {};
}

std::string_view issue_code(MotdTextProblem problem) {
  switch (problem) {
    case MotdTextProblem::NotCp932: return "motd-not-cp932";
    case MotdTextProblem::BareLineFeed: return "motd-bare-lf";
    case MotdTextProblem::StrayCarriageReturn: return "motd-stray-cr";
    case MotdTextProblem::Nul: return "motd-nul";
    case MotdTextProblem::LineTooLong: return "motd-line-too-long";
  }
  return {};
}

std::expected<std::string, MotdLineError> decode_motd_text(std::string_view bytes) {
  const auto cut = cut_strict_lines(bytes);
  std::string text;
  text.reserve(bytes.size());
  for (const auto& line : cut.lines) {
    auto decoded = encoding::decode_cp932(line.bytes);
    if (!decoded) return std::unexpected(MotdLineError{line.number, {MotdTextProblem::NotCp932}});
    text += *decoded;
    text += '\n';
  }
  if (cut.fault) {
    const auto problem = cut.fault->problem == LineProblem::BareLineFeed ? MotdTextProblem::BareLineFeed
                         : cut.fault->problem == LineProblem::Nul       ? MotdTextProblem::Nul
                                                                        : MotdTextProblem::StrayCarriageReturn;
    return std::unexpected(MotdLineError{cut.fault->line, {problem}});
  }
  return text;
}

std::optional<MotdLineError> check_motd_line_widths(std::string_view text, std::uint64_t limit) {
  const auto overlong = channels::find_overlong_motd_line(text, limit);
  if (!overlong) return std::nullopt;
  return MotdLineError{overlong->line, {MotdTextProblem::LineTooLong, overlong->width, limit}};
}

}  // namespace brellix::import

// The byte-level rules every reader of a Tolvane data folder shares: how a
// file is cut into numbered lines (the strict discipline with CRLF ends, and
// the lenient one of the users file), how a line of the users and channels
// files splits into fields, the plain number and address rules, and the
// message-of-the-day text with its per-line client limit.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

struct NumberedLine {
  std::uint64_t number = 0;  // from 1
  std::string_view bytes{};    // without its line end
};

enum class LineProblem : std::uint8_t { BareLineFeed, StrayCarriageReturn, Nul };
struct LineFault {
  std::uint64_t line = 0;
  LineProblem problem = LineProblem::BareLineFeed;
  friend bool operator==(const LineFault&, const LineFault&) = default;
};

// The same, keeping the good lines before the fault: a reader that checks
// each line before the next one is cut reads these first, so a problem on an
// earlier line still wins over the fault.
struct StrictLines {
  std::vector<NumberedLine> lines{};
  std::optional<LineFault> fault{};
};
StrictLines cut_strict_lines(std::string_view bytes);

// Lenient discipline of the users file: cut after every line feed, drop one
// carriage return that ends a line, check nothing else.
std::vector<NumberedLine> split_lenient_lines(std::string_view bytes);

// A blank is any byte of 0x20 or below.
bool is_blank_byte(unsigned char byte);
std::string_view trim_blanks(std::string_view bytes);

// Fields of a users or channels line: blanks trimmed around the line and
// every field, a field that opens with a double quote runs to the next one
// and loses both quotes, otherwise only a space separates. An unclosed quote
// is a plain field.
std::vector<std::string_view> split_folder_fields(std::string_view line);

// ASCII letters A to Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);
// A code point below U+0020 or from U+007F to U+009F (text that is not
// UTF-8 counts as one).
bool has_control_character(std::string_view text);
// 1 to 32 bytes without NUL, LF or CR: a name a channel key can be made of.
bool is_channel_name_text(std::string_view name);

// Optional "+" then one or more digits, at most 2^63 - 1.
std::optional<std::int64_t> parse_plus_decimal(std::string_view field);
// One or more digits and nothing else, at most 2^63 - 1.
std::optional<std::int64_t> parse_plain_decimal(std::string_view field);
// Optional sign then one or more digits, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64_text(std::string_view field);

// Four dotted decimal octets 0 to 255 without leading zeros, at most 15
// bytes, nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_dotted_ipv4(std::string_view text);
std::string format_ipv4(const std::array<std::uint8_t, 4>& address);

// --- message of the day -------------------------------------------------------

enum class MotdTextProblem : std::uint8_t { NotCp932, BareLineFeed, StrayCarriageReturn, Nul, LineTooLong };
struct MotdTextError {
  MotdTextProblem problem = MotdTextProblem::NotCp932;
  std::uint64_t size = 0;   // LineTooLong only
  std::uint64_t limit = 0;  // LineTooLong only
  friend bool operator==(const MotdTextError&, const MotdTextError&) = default;
};
// "is not CP932", "has LF without CR", "has CR without LF", "has a NUL
// character", "is {size} bytes, over the {limit}-byte client limit".
std::string describe(const MotdTextError& error);
// "motd-not-cp932", "motd-bare-lf", "motd-stray-cr", "motd-nul",
// "motd-line-too-long".
std::string_view issue_code(MotdTextProblem problem);

struct MotdLineError {
  std::uint64_t line = 0;
  MotdTextError error{};
  friend bool operator==(const MotdLineError&, const MotdLineError&) = default;
};
// The decoded lines of a `motd` file, each followed by one line feed.
std::expected<std::string, MotdLineError> decode_motd_text(std::string_view bytes);
// The first line that does not begin with ";" and is wider than `limit`
// (the larger of its CP932 and UTF-8 sizes) as LineTooLong.
std::optional<MotdLineError> check_motd_line_widths(std::string_view text, std::uint64_t limit);

}  // namespace brellix::import

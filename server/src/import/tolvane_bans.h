// The `bans` file of a Tolvane data folder: one ban a line, five to nine
// fields, read into ban records ready for the ban store. Expired and repeated
// bans are dropped and listed by line; any malformed line stops the reading.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

struct TolvaneBanRecord {
  std::string admin{};
  std::optional<std::string> using_value{};
  std::string reason{};
  std::string username{};
  std::string ip_address{};
  std::int64_t banned_at = 0;
  std::int64_t expires_at = 0;  // 0: never
  std::int64_t last_attempt = 0;
  std::int64_t tries = 0;
  std::uint64_t line = 0;
  friend bool operator==(const TolvaneBanRecord&, const TolvaneBanRecord&) = default;
};

struct TolvaneBansFile {
  std::vector<TolvaneBanRecord> bans{};
  std::vector<std::uint64_t> expired_lines{};
  std::vector<std::uint64_t> duplicate_lines{};
};

enum class BansProblem : std::uint8_t {
  BareLineFeed, StrayCarriageReturn, Nul, NotCp932, FieldCount, InvalidNumber, Unstorable, EveryoneBanned,
};
enum class BansNumberField : std::uint8_t { BannedAt, ExpiresAt, LastAttempt, Tries };
std::string_view field_name(BansNumberField field);  // "banned-at", ...

struct TolvaneBansError {
  BansProblem problem = BansProblem::BareLineFeed;
  std::uint64_t line = 0;
  std::uint64_t found = 0;                              // FieldCount
  BansNumberField field = BansNumberField::BannedAt;    // InvalidNumber
  friend bool operator==(const TolvaneBansError&, const TolvaneBansError&) = default;
};
// "has a line feed without a carriage return", ... (the problem alone).
std::string describe_problem(const TolvaneBansError& error);
// "bare-lf", "stray-cr", "nul", "not-cp932", "field-count", ...
std::string_view reason_code(BansProblem problem);

// `now` in whole Unix seconds (0 before 1970): a ban that expired before it
// is dropped; one that expires exactly now stays.
std::expected<TolvaneBansFile, TolvaneBansError> read_bans_file(std::string_view bytes, std::int64_t now);

}  // namespace brellix::import

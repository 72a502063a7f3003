// The `users` file of a Tolvane data folder: one registered account a line
// (the Tolvane layout of 12 fields or the SlavaNap layout of 11), read into
// account records and notes on the lines that cannot be taken over. Only a
// missing or unverified version header and an unknown or mixed layout stop
// the reading. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::import {

enum class TolvaneLayout : std::uint8_t { Tolvane, SlavaNap };
// "tolvane", "slavanap".
std::string_view layout_name(TolvaneLayout layout);

struct TolvaneUserRecord {
  std::optional<std::int64_t> points{};  // Tolvane layout only
  std::string name{};
  std::optional<std::string> credential{};  // the slavanap-encoded password form
  std::uint64_t line = 0;
  std::int64_t downloads = 0;
  std::int64_t uploads = 0;
  std::int64_t last_seen = 0;
  std::array<std::uint8_t, 4> last_address{};
  std::uint32_t state_bits = 0;
  std::uint8_t level = 0;  // 0 Leech to 4 Elite
  friend bool operator==(const TolvaneUserRecord&, const TolvaneUserRecord&) = default;
};

enum class UsersLineReason : std::uint8_t {
  Undecodable, BeforeVersionHeader, InvalidNumber, InvalidIpAddress, InvalidLevel, ConsoleLevel, DuplicateName,
  UnusablePassword,
};
struct UsersLineNote {
  UsersLineReason reason = UsersLineReason::Undecodable;
  std::uint64_t line = 0;
  std::string_view field{};       // InvalidNumber: level, downloads, uploads, last_seen, state_bits, points
  std::uint64_t first_line = 0;  // DuplicateName
  friend bool operator==(const UsersLineNote&, const UsersLineNote&) = default;
};
// The case name: "Undecodable", ..., "UnusablePassword".
std::string_view reason_name(UsersLineReason reason);
// "undecodable", ..., "duplicate-name"; empty for UnusablePassword.
std::string_view reason_code(UsersLineReason reason);

struct TolvaneUsersFile {
  std::vector<TolvaneUserRecord> records{};
  std::vector<UsersLineNote> notes{};
  std::optional<TolvaneLayout> layout{};  // none without a data line
};

enum class UsersFileProblem : std::uint8_t { MissingVersionHeader, UnverifiedVersion, UnknownLayout, MixedLayout };
struct TolvaneUsersError {
  UsersFileProblem problem = UsersFileProblem::MissingVersionHeader;
  std::uint64_t line = 0;
  std::uint64_t found = 0;
  std::uint64_t first_line = 0;
  std::uint64_t expected = 0;
  friend bool operator==(const TolvaneUsersError&, const TolvaneUsersError&) = default;
};
std::string describe(const TolvaneUsersError& error);
// "users-missing-version-3-header", "users-unsupported-version",
// "users-unknown-layout", "users-mixed-layout".
std::string_view issue_code(UsersFileProblem problem);

std::expected<TolvaneUsersFile, TolvaneUsersError> read_users_file(std::string_view bytes);

// The decoded first field of each line asked for, in one pass over a users
// file; none for a line whose field or decoding is missing, or whose name is
// empty.
std::map<std::uint64_t, std::optional<std::string>> users_line_names(std::string_view users_bytes,
                                                                     const std::vector<std::uint64_t>& lines);

// The line numbers of the selected users without a credential (they are
// given a new password), in selection order. Every position must lie inside
// `users`.
std::vector<std::uint64_t> password_reissue_lines(const std::vector<std::size_t>& selected,
                                                  const std::vector<TolvaneUserRecord>& users);

}  // namespace brellix::import

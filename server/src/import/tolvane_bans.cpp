#include "import/tolvane_bans.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "encoding/cp932.h"
#include "import/tolvane_text.h"
#include "persistence/accounts/account_rows.h"
#include "protocol/fields.h"

namespace brellix::import {

std::string_view field_name(BansNumberField field) {
  static constexpr std::array<std::string_view, 4> kNames{"banned-at", "expires-at", "last-attempt", "tries"};
  return kNames[static_cast<std::size_t>(field)];
}

std::string describe_problem(const TolvaneBansError& error) {
  switch (error.problem) {
    case BansProblem::BareLineFeed: return "has a line feed without a carriage return";
    case BansProblem::StrayCarriageReturn: return "has a stray carriage return";
    case BansProblem::Nul: return "has a NUL character";
    case BansProblem::NotCp932: return "is not valid CP932";
    case BansProblem::FieldCount: return fmt::format("has {} fields (5 to 9 are read)", error.found);
    case BansProblem::InvalidNumber: return fmt::format("has a {} that is not a number", field_name(error.field));
    case BansProblem::Unstorable: return "has a time that cannot be stored";
    case BansProblem::EveryoneBanned: return "bans every name and every address";
  }
  return {};
}

std::string_view reason_code(BansProblem problem) {
  static constexpr std::array<std::string_view, 8> kCodes{
      "bare-lf", "stray-cr", "nul", "not-cp932", "field-count", "invalid-number", "unstorable", "everyone-banned"};
  return kCodes[static_cast<std::size_t>(problem)];
}

namespace {

bool is_any_address(std::string_view address) {
  return address.empty() || address == "*" || address == "*.*" || address == "*.*.*" || address == "*.*.*.*";
}

std::expected<TolvaneBanRecord, TolvaneBansError> read_ban_line(std::string_view line, std::uint64_t number) {
  const auto ranges = protocol::split_fields(line);
  if (ranges.size() < 5 || ranges.size() > 9) {
    return std::unexpected(TolvaneBansError{BansProblem::FieldCount, number, ranges.size()});
  }
  const auto field = [&](std::size_t index) { return ranges[index].in(line); };
  const auto text = [&](std::size_t index) -> std::expected<std::string, TolvaneBansError> {
    auto decoded = encoding::decode_cp932(field(index));
    if (!decoded) return std::unexpected(TolvaneBansError{BansProblem::NotCp932, number});
    return std::move(*decoded);
  };
  const auto time = [&](std::size_t index, BansNumberField which) -> std::expected<std::int64_t, TolvaneBansError> {
    auto value = parse_plain_decimal(field(index));
    if (!value) return std::unexpected(TolvaneBansError{BansProblem::InvalidNumber, number, 0, which});
    return *value;
  };
  const auto count = ranges.size();
  TolvaneBanRecord ban;
  ban.line = number;
  auto username = text(0);
  if (!username) return std::unexpected(username.error());
  ban.username = ascii_lower(*username);
  auto address = text(1);
  if (!address) return std::unexpected(address.error());
  ban.ip_address = ascii_lower(*address);
  auto admin = text(2);
  if (!admin) return std::unexpected(admin.error());
  ban.admin = std::move(*admin);
  auto banned_at = time(3, BansNumberField::BannedAt);
  if (!banned_at) return std::unexpected(banned_at.error());
  ban.banned_at = *banned_at;
  ban.last_attempt = ban.banned_at;
  std::size_t reason_index = 4;
  if (count >= 6) {
    auto expires = time(4, BansNumberField::ExpiresAt);
    if (!expires) return std::unexpected(expires.error());
    ban.expires_at = *expires;
    reason_index = 5;
  }
  auto reason = text(reason_index);
  if (!reason) return std::unexpected(reason.error());
  ban.reason = std::move(*reason);
  if (count >= 7) {
    auto last = time(6, BansNumberField::LastAttempt);
    if (!last) return std::unexpected(last.error());
    ban.last_attempt = *last;
  }
  if (count >= 8) {
    auto using_value = text(7);
    if (!using_value) return std::unexpected(using_value.error());
    ban.using_value = std::move(*using_value);
  }
  if (count == 9) {
    auto tries = time(8, BansNumberField::Tries);
    if (!tries) return std::unexpected(tries.error());
    ban.tries = *tries;
  }
  if (ban.username.empty()) ban.username = "*";
  if (is_any_address(ban.ip_address)) ban.ip_address = "*";
  if (ban.username == "*" && ban.ip_address == "*") {
    return std::unexpected(TolvaneBansError{BansProblem::EveryoneBanned, number});
  }
  if (ban.admin.empty()) ban.admin = "?";
  if (ban.reason.empty()) ban.reason = "n/a";
  if (!persistence::has_valid_sync_times({ban.banned_at, ban.expires_at, ban.last_attempt, ban.tries})) {
    return std::unexpected(TolvaneBansError{BansProblem::Unstorable, number});
  }
  return ban;
}

}  // namespace

std::expected<TolvaneBansFile, TolvaneBansError> read_bans_file(std::string_view bytes, std::int64_t now) {
  TolvaneBansFile file;
  std::set<std::pair<std::string, std::string>> kept;
  const auto cut = cut_strict_lines(bytes);
  for (const auto& [number, raw] : cut.lines) {
    const auto line = trim_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    auto ban = read_ban_line(line, number);
    if (!ban) return std::unexpected(ban.error());
    if (ban->expires_at != 0 && ban->expires_at < now) {
      file.expired_lines.push_back(number);
      continue;
    }
    if (!kept.emplace(ban->username, ban->ip_address).second) {
      file.duplicate_lines.push_back(number);
      continue;
    }
    file.bans.push_back(std::move(*ban));
  }
  if (cut.fault) {
    const auto problem = cut.fault->problem == LineProblem::BareLineFeed ? BansProblem::BareLineFeed
                         : cut.fault->problem == LineProblem::Nul       ? BansProblem::Nul
                                                                        : BansProblem::StrayCarriageReturn;
    return std::unexpected(TolvaneBansError{problem, cut.fault->line});
  }
  return file;
}

}  // namespace brellix::import

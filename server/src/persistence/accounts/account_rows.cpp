#include "persistence/accounts/account_rows.h"

#include <algorithm>
#include <vector>

#include "observability/online_rate.h"
#include "persistence/accounts/account_side_rows.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/ip_text.h"
#include "points/accounts/point_accounts.h"
#include "support/civil_date.h"
#include "support/password_hash.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr std::int64_t kMinUtcSeconds = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxUtcSeconds = 253'402'300'799;   // 9999-12-31T23:59:59Z

std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// Runs a statement binding ?1 to the id and ?2 (when present) to the actor;
// returns the changed rows.
PersistenceResult<std::int64_t> run_for_account(Connection& c, std::string_view sql,
                                                std::span<const std::uint8_t> id,
                                                std::optional<std::string_view> actor = std::nullopt) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(PersistenceError::from(std::move(statement.error())));
  if (auto ok = statement->bind_blob(1, id); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  if (actor) {
    if (auto ok = statement->bind_text(2, *actor); !ok) return std::unexpected(PersistenceError::from(ok.error()));
  }
  return lift(statement->run());
}

bool is_phc_symbol(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_phc_value(std::string_view text, std::string_view extra) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// "$id[$v=version][$name=value(,name=value)*][$salt[$hash]]".
bool is_phc_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '$') return false;
  std::vector<std::string_view> fields;
  for (std::string_view rest = text.substr(1);;) {
    const auto dollar = rest.find('$');
    fields.push_back(rest.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    rest.remove_prefix(dollar + 1);
  }
  std::size_t at = 0;
  if (!is_phc_symbol(fields[at++])) return false;
  if (at < fields.size() && fields[at].starts_with("v=")) {
    const auto version = fields[at++].substr(2);
    if (version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  if (at < fields.size() && fields[at].find('=') != std::string_view::npos) {
    std::string_view parameters = fields[at++];
    for (;;) {
      const auto comma = parameters.find(',');
      const auto parameter = parameters.substr(0, comma);
      const auto equals = parameter.find('=');
      if (equals == std::string_view::npos || !is_phc_symbol(parameter.substr(0, equals)) ||
          !is_phc_value(parameter.substr(equals + 1), "/+.-")) {
        return false;
      }
      if (comma == std::string_view::npos) break;
      parameters.remove_prefix(comma + 1);
    }
  }
  if (at < fields.size() && !is_phc_value(fields[at++], "/+.-")) return false;  // salt
  if (at < fields.size() && !is_phc_value(fields[at++], "/+")) return false;    // output
  return at == fields.size();
}

PersistenceResult<void> require_one_row(PersistenceResult<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidStoredAccount));
  return {};
}

}  // namespace

PersistenceResult<bool> verify_password_hash(std::string_view stored_phc, std::string_view password) {
  // Only a text that is no PHC string at all makes the account invalid. A
  // well-formed string that cannot be verified (no salt or output, another
  // algorithm or version, parameters out of range) is a plain mismatch.
  if (!is_phc_string(stored_phc)) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidStoredAccount));
  }
  auto verified = support::verify_password(password, stored_phc);
  return verified.value_or(false);
}

PersistenceResult<void> parse_password_kind(std::string_view stored_kind, bool slavanap_encoded) {
  if (stored_kind == "normal" || (stored_kind == "generated" && !slavanap_encoded)) return {};
  return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidStoredAccount));
}

std::string encoded_credential_text(std::string_view credential, bool already_encoded) {
  return already_encoded ? std::string(credential) : slavanap_encode_password(credential);
}

PersistenceResult<std::string> unix_seconds_to_utc_text(std::int64_t seconds) {
  if (seconds < kMinUtcSeconds || seconds > kMaxUtcSeconds) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::InvalidAccountInput));
  }
  std::int64_t days = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Proleptic Gregorian, year 0 exists.
  const auto [year, month, day] = support::civil_from_days(days);

  std::string digits = std::to_string(year < 0 ? -year : year);
  const std::size_t width = year < 0 ? 3 : 4;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  std::string text = (year < 0 ? "-" : "") + digits;
  text += '-' + two_digits(month) + '-' + two_digits(day) + 'T';
  text += two_digits(static_cast<unsigned>(second_of_day / 3600)) + ':' +
          two_digits(static_cast<unsigned>(second_of_day / 60 % 60)) + ':' +
          two_digits(static_cast<unsigned>(second_of_day % 60)) + 'Z';
  return text;
}

bool has_valid_sync_times(const LinkBanTimes& r) {
  if (r.banned_at < 0 || r.expires_at < 0 || r.last_attempt < 0 || r.tries < 0) return false;
  if (!unix_seconds_to_utc_text(r.banned_at)) return false;
  return r.expires_at == 0 || unix_seconds_to_utc_text(r.expires_at).has_value();
}

bool is_ipv6_ban_pattern(std::string_view target) {
  std::string_view text = support::trim_white_space(target);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  const auto bang = text.find('!');
  const std::string_view address = bang == std::string_view::npos ? text : text.substr(bang + 1);
  if (address.find(':') == std::string_view::npos) return false;
  if (canonical_ip_text(address)) return false;
  if (bang != std::string_view::npos) return true;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.' && c != '/' && c != '-' && c != '*' && c != '?') return false;
  }
  return true;
}

PersistenceResult<void> reset_account_for_reregistration(Transaction& transaction,
                                                         std::span<const std::uint8_t> account_id,
                                                         std::string_view actor) {
  Connection& c = transaction.connection();
  if (auto ok = require_one_row(run_for_account(
          c,
          "UPDATE users SET password_kind = 'normal', enabled = 1, created_at = unixepoch(), created_by = ?2 "
          "WHERE id = ?1",
          account_id, actor));
      !ok) {
    return ok;
  }
  if (auto ok = require_one_row(run_for_account(
          c, "UPDATE user_state SET generic_wallop_preference = 'visible' WHERE user_id = ?1", account_id));
      !ok) {
    return ok;
  }
  if (auto ok = require_one_row(run_for_account(
          c,
          "UPDATE user_link_sync SET downloads = 0, uploads = 0, last_ipv6 = NULL, last_ipv4 = 0, state_bits = 0, "
          "created = unixepoch(), created_by = ?2, last_set_by = ?2 WHERE user_id = ?1",
          account_id, actor));
      !ok) {
    return ok;
  }
  if (auto ok = run_for_account(c, "DELETE FROM friend_accounts WHERE account_id = ?1", account_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = delete_account_recovery_rows(c, account_id); !ok) return ok;
  if (auto ok = observability::delete_user_online_rate(c, account_id); !ok) return ok;
  if (auto ok = run_for_account(c, "DELETE FROM point_accounts WHERE user_id = ?1", account_id); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (!points::create_point_account(c, account_id)) {
    return std::unexpected(PersistenceError::of(PersistenceErrorKind::PointInitialization));
  }
  return {};
}

}  // namespace brellix::persistence

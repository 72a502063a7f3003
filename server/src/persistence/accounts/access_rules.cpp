#include "persistence/accounts/access_rules.h"

#include <array>
#include <bit>
#include <cctype>

#include "persistence/accounts/hot_connections.h"
#include "persistence/accounts/statement_helpers.h"
#include "persistence/ip_text.h"
#include "support/unicode.h"

namespace brellix::persistence {

namespace {

constexpr std::size_t kMaxValueBytes = 255;

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int part = 0; part < 4; ++part) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
    if (part < 3) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// A plain IPv6 address (no prefix) in RFC 5952 form.
std::optional<std::string> plain_ipv6(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos || support::trim_white_space(text) != text) {
    return std::nullopt;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  return canonical_ip_text(text);
}

// "+" then digits with a value up to 255.
std::optional<unsigned> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

bool valid_host_name(std::string_view name) {
  if (name.size() > 253) return false;
  bool letter = false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const auto b = static_cast<unsigned char>(c);
      if (std::isalpha(b)) {
        letter = true;
      } else if (!std::isdigit(b) && c != '-') {
        return false;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return letter;
}

AccessRuleResult<Connection> open(const AccessRuleStore& store) {
  auto connection = open_main_database(*store.database);
  if (!connection) {
    AccessRuleError e;
    e.kind = AccessRuleErrorKind::Storage;
    e.persistence = std::move(connection.error());
    return std::unexpected(std::move(e));
  }
  return std::move(*connection);
}

std::unexpected<AccessRuleError> sqlite_error(SqliteError error) {
  AccessRuleError e;
  e.kind = AccessRuleErrorKind::Sqlite;
  e.sqlite = std::move(error);
  return std::unexpected(std::move(e));
}

std::optional<AccessRuleKind> parse_kind(std::string_view word) {
  for (auto kind : {AccessRuleKind::Hostname, AccessRuleKind::Ipv4, AccessRuleKind::Ipv6, AccessRuleKind::Cidr,
                    AccessRuleKind::Netmask}) {
    if (access_rule_kind_word(kind) == word) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::string_view access_rule_kind_word(AccessRuleKind kind) {
  switch (kind) {
    case AccessRuleKind::Hostname:
      return "hostname";
    case AccessRuleKind::Ipv4:
      return "ipv4";
    case AccessRuleKind::Ipv6:
      return "ipv6";
    case AccessRuleKind::Cidr:
      return "cidr";
    case AccessRuleKind::Netmask:
      return "netmask";
  }
  return "hostname";
}

std::string_view access_rule_action_word(AccessRuleAction action) {
  switch (action) {
    case AccessRuleAction::DenyAlways:
      return "deny-always";
    case AccessRuleAction::DenyBadAuth:
      return "deny-bad-auth";
    case AccessRuleAction::ClearConsent:
      return "clear-consent";
    case AccessRuleAction::ReflectBan:
      return "reflect-ban";
  }
  return "deny-always";
}

std::optional<AccessRuleAction> parse_access_rule_action(std::string_view word) {
  for (auto action : {AccessRuleAction::DenyAlways, AccessRuleAction::DenyBadAuth, AccessRuleAction::ClearConsent,
                      AccessRuleAction::ReflectBan}) {
    if (access_rule_action_word(action) == word) return action;
  }
  return std::nullopt;
}

std::string_view describe(AccessRuleValueError error) {
  return error == AccessRuleValueError::Empty ? "access rule value is required"
                                              : "access rule value is not a valid host, IP, CIDR, or netmask";
}

std::expected<AccessRuleValue, AccessRuleValueError> parse_access_rule_value(std::string_view text) {
  const std::string_view value = support::trim_white_space(text);
  if (value.empty()) return std::unexpected(AccessRuleValueError::Empty);
  if (auto v4 = parse_ipv4(value)) return AccessRuleValue{AccessRuleKind::Ipv4, ipv4_text(*v4)};
  if (auto v6 = plain_ipv6(value)) return AccessRuleValue{AccessRuleKind::Ipv6, *v6};
  const auto slash = value.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view left = support::trim_white_space(value.substr(0, slash));
    const std::string_view right = support::trim_white_space(value.substr(slash + 1));
    const auto v4 = parse_ipv4(left);
    const auto v6 = v4 ? std::nullopt : plain_ipv6(left);
    if (!v4 && !v6) return std::unexpected(AccessRuleValueError::Invalid);
    const std::string address = v4 ? ipv4_text(*v4) : *v6;
    if (auto prefix = parse_prefix(right)) {
      if (*prefix > (v4 ? 32u : 128u)) return std::unexpected(AccessRuleValueError::Invalid);
      return AccessRuleValue{AccessRuleKind::Cidr, address + "/" + std::to_string(*prefix)};
    }
    auto mask = parse_ipv4(right);
    if (!v4 || !mask) return std::unexpected(AccessRuleValueError::Invalid);
    const std::uint32_t bits =
        std::uint32_t{(*mask)[0]} << 24 | std::uint32_t{(*mask)[1]} << 16 | std::uint32_t{(*mask)[2]} << 8 | (*mask)[3];
    const int ones = std::countl_one(bits);
    if (ones < 32 && (bits << ones) != 0) return std::unexpected(AccessRuleValueError::Invalid);
    return AccessRuleValue{AccessRuleKind::Netmask, address + "/" + std::to_string(ones)};
  }
  if (!valid_host_name(value)) return std::unexpected(AccessRuleValueError::Invalid);
  std::string lowered(value);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return AccessRuleValue{AccessRuleKind::Hostname, std::move(lowered)};
}

SqliteResult<AccessRule> read_access_rule_row(const Statement& s, int first) {
  auto id = s.column_int64(first);
  auto value = s.column_text(first + 1);
  auto kind = s.column_text(first + 2);
  auto action = s.column_text(first + 3);
  auto enabled = s.column_int64(first + 4);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (!action) return std::unexpected(std::move(action.error()));
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto parsed_kind = parse_kind(*kind);
  auto parsed_action = parse_access_rule_action(*action);
  if (!parsed_kind || !parsed_action) {
    return std::unexpected(SqliteError{SqliteErrorKind::ColumnRange, 0, "unknown access rule word"});
  }
  return AccessRule{*id, std::move(*value), *parsed_kind, *parsed_action, *enabled != 0};
}

AccessRuleResult<std::vector<AccessRule>> list_access_rules(const AccessRuleStore& store) {
  // Read at every login: a leased connection with its cached statement.
  auto storage_error = [](PersistenceError error) {
    AccessRuleError e;
    e.kind = AccessRuleErrorKind::Storage;
    e.persistence = std::move(error);
    return std::unexpected(std::move(e));
  };
  auto lease = lease_main_connection(*store.database);
  if (!lease) return storage_error(std::move(lease.error()));
  return list_access_rules_on(*lease);
}

const CachedStatement kListAccessRules{"SELECT id, value, kind, action, enabled FROM access_control_rules ORDER BY id"};

AccessRuleResult<std::vector<AccessRule>> list_access_rules_on(PooledConnection& lease) {
  auto statement = detail::cached_bound(lease, kListAccessRules);
  if (!statement) {
    AccessRuleError e;
    e.kind = AccessRuleErrorKind::Storage;
    e.persistence = std::move(statement.error());
    return std::unexpected(std::move(e));
  }
  detail::ResetAtEnd reset_at_end{*statement};
  std::vector<AccessRule> rules;
  for (;;) {
    auto row = (*statement)->step();
    if (!row) return sqlite_error(std::move(row.error()));
    if (!*row) break;
    auto rule = read_access_rule_row(**statement);
    if (!rule) return sqlite_error(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

AccessRuleResult<AccessRule> insert_access_rule(const AccessRuleStore& store, std::string_view value,
                                                AccessRuleAction action, bool enabled) {
  const std::string_view trimmed = support::trim_white_space(value);
  AccessRuleError invalid;
  invalid.kind = AccessRuleErrorKind::InvalidValue;
  if (trimmed.size() > kMaxValueBytes) return std::unexpected(invalid);
  auto parsed = parse_access_rule_value(trimmed);
  if (!parsed) {
    invalid.reason = parsed.error();
    return std::unexpected(invalid);
  }
  auto connection = open(store);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto inserted = detail::run_statement(
      *connection, "INSERT INTO access_control_rules (value, kind, action, enabled) VALUES (?1, ?2, ?3, ?4)", trimmed,
      access_rule_kind_word(parsed->kind), access_rule_action_word(action), enabled);
  if (!inserted) return sqlite_error(inserted.error().storage);
  return AccessRule{connection->last_insert_rowid(), std::string(trimmed), parsed->kind, action, enabled};
}

AccessRuleResult<bool> set_access_rule_enabled(const AccessRuleStore& store, std::int64_t id, bool enabled) {
  auto connection = open(store);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto changed =
      detail::run_statement(*connection, "UPDATE access_control_rules SET enabled = ?1 WHERE id = ?2", enabled, id);
  if (!changed) return sqlite_error(changed.error().storage);
  return *changed != 0;
}

AccessRuleResult<std::optional<AccessRule>> delete_access_rule(const AccessRuleStore& store, std::int64_t id) {
  auto connection = open(store);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto statement = detail::prepare_bound(
      *connection, "SELECT id, value, kind, action, enabled FROM access_control_rules WHERE id = ?1", id);
  if (!statement) return sqlite_error(statement.error().storage);
  auto row = statement->step();
  if (!row) return sqlite_error(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto rule = read_access_rule_row(*statement);
  if (!rule) return sqlite_error(std::move(rule.error()));
  *statement = Statement{};
  auto deleted = detail::run_statement(*connection, "DELETE FROM access_control_rules WHERE id = ?1", id);
  if (!deleted) return sqlite_error(deleted.error().storage);
  // Two deletes of one id may both read the row: only the one whose DELETE
  // removed it reports the deletion.
  if (*deleted == 0) return std::nullopt;
  return std::move(*rule);
}

}  // namespace brellix::persistence

// The access rule store: hosts and networks with the action a login from a
// matching source gets (deny always, deny failed logins, clear consent,
// reflect into the ban list), kept in `access_control_rules`. No cache: each
// operation opens its own connection, so every call sees the current table.
// Call them on the blocking pool. parse_access_rule_value is pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/main_database.h"

namespace brellix::persistence {

enum class AccessRuleKind : std::uint8_t { Hostname, Ipv4, Ipv6, Cidr, Netmask };
enum class AccessRuleAction : std::uint8_t { DenyAlways, DenyBadAuth, ClearConsent, ReflectBan };
std::string_view access_rule_kind_word(AccessRuleKind kind);        // "hostname", ...
std::string_view access_rule_action_word(AccessRuleAction action);  // "deny-always", ...
std::optional<AccessRuleAction> parse_access_rule_action(std::string_view word);

struct AccessRule {
  std::int64_t id = 0;
  std::string value;
  AccessRuleKind kind = AccessRuleKind::Hostname;
  AccessRuleAction action = AccessRuleAction::DenyAlways;
  bool enabled = false;
  bool operator==(const AccessRule&) const = default;
};

enum class AccessRuleValueError : std::uint8_t { Empty, Invalid };
// "access rule value is required", "access rule value is not a valid host,
// IP, CIDR, or netmask".
std::string_view describe(AccessRuleValueError error);

struct AccessRuleValue {
  AccessRuleKind kind = AccessRuleKind::Hostname;
  std::string text;  // the canonical form
  bool operator==(const AccessRuleValue&) const = default;
};
// A host name, an IP address, address/prefix, or IPv4 address/netmask.
std::expected<AccessRuleValue, AccessRuleValueError> parse_access_rule_value(std::string_view text);

enum class AccessRuleErrorKind : std::uint8_t { InvalidValue, Storage, Sqlite };
struct AccessRuleError {
  AccessRuleErrorKind kind = AccessRuleErrorKind::Sqlite;
  AccessRuleValueError reason = AccessRuleValueError::Invalid;  // InvalidValue only
  PersistenceError persistence;                                 // Storage only
  SqliteError sqlite;                                           // Sqlite only
};
template <typename T>
using AccessRuleResult = std::expected<T, AccessRuleError>;

class PooledConnection;

struct AccessRuleStore {
  std::shared_ptr<const MainDatabase> database;
};

// Ordered by id.
AccessRuleResult<std::vector<AccessRule>> list_access_rules(const AccessRuleStore& store);
// The same read on a connection the caller already leased from the main
// database's pool, inside whatever transaction it holds; the statement is
// reset when it returns.
AccessRuleResult<std::vector<AccessRule>> list_access_rules_on(PooledConnection& lease);
// Stores the trimmed value as entered, with the kind validation found.
AccessRuleResult<AccessRule> insert_access_rule(const AccessRuleStore& store, std::string_view value,
                                                AccessRuleAction action, bool enabled);
// False when no rule has the id.
AccessRuleResult<bool> set_access_rule_enabled(const AccessRuleStore& store, std::int64_t id, bool enabled);
// The deleted rule, or none (and no DELETE) when no rule has the id.
AccessRuleResult<std::optional<AccessRule>> delete_access_rule(const AccessRuleStore& store, std::int64_t id);
// Columns id, value, kind, action, enabled, from column `first` on; an
// unknown word is a conversion error.
SqliteResult<AccessRule> read_access_rule_row(const Statement& statement, int first = 0);

}  // namespace brellix::persistence

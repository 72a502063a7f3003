// The account and ban reads of one login check taken together. A store that
// offers them answers both from one read transaction on one connection, so
// that the check pays for one snapshot and one lease instead of one each.
// The login check asks for it when its store has it; the store's own
// thread-safety applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/accounts/access_rules.h"
#include "registry/login_check.h"

namespace brellix::registry {

struct AccountAndBan {
  std::optional<StoredAccount> account;
  // The ban read's own answer: its failure fails only a check that consults
  // the ban, as a separate read would.
  StoreResult<std::optional<BanRow>> ban = std::optional<BanRow>();
};

class CombinedLoginReads {
 public:
  virtual ~CombinedLoginReads() = default;
  // As `find_registered_user_by_key(key)` and then
  // `find_matching_ban(username, address, now)`, read in one snapshot; fails
  // as a whole only when the account read (or the snapshot) fails.
  virtual StoreResult<AccountAndBan> find_account_and_ban(std::string_view key, std::string_view username,
                                                          std::string_view address, std::uint64_t now) = 0;
};

struct AccountAndAccessRules {
  std::optional<StoredAccount> account;
  // The rules read's own answer: its failure fails only what consults the
  // rules, as a separate read would.
  StoreResult<std::vector<persistence::AccessRule>> rules = std::vector<persistence::AccessRule>();
};

// The account lookup that opens a login and the access rules the login
// consults next, read in one snapshot on one lease: one read transaction
// where there were two.
class AccountAndAccessRuleReads {
 public:
  virtual ~AccountAndAccessRuleReads() = default;
  // True when the rules of `database` (its file) are the ones this store
  // reads.
  virtual bool reads_access_rules_of(const persistence::MainDatabase& database) const = 0;
  // As `find_registered_user_by_key(key)` and then the access rules in id
  // order; fails as a whole only when the account read (or the snapshot)
  // fails.
  virtual StoreResult<AccountAndAccessRules> find_account_and_access_rules(std::string_view key) = 0;
};

}  // namespace brellix::registry

// The account and ban reads of one login check taken together. A store that
// offers them answers both from one read transaction on one connection, so
// that the check pays for one snapshot and one lease instead of one each.
// The login check asks for it when its store has it; the store's own
// thread-safety applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace brellix::registry

// The account and ban reads of one login check taken together. A store that
// offers them answers both from one read transaction on one connection, so
// that the check pays for one snapshot and one lease instead of one each.
// The login check asks for it when its store has it; the store's own
// thread-safety applies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "persistence/accounts/access_rules.h"
#include "persistence/accounts/offline_messages.h"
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

// The bans whose name or address pattern matches one login, whatever their
// expiry, in the order the ban check reads them. `first_unexpired(now)`
// answers what `find_matching_ban(username, address, now)` would have
// answered from the same rows, so the expiry is judged at the check's own
// second, not at the read's.
struct MatchingBans {
  struct Row {
    std::int64_t expires_at = 0;
    std::optional<BanRow> ban;  // absent: the row matched but could not be read
  };
  std::vector<Row> rows;

  StoreResult<std::optional<BanRow>> first_unexpired(std::uint64_t now) const;
};

struct AccountAndAccessRules {
  std::optional<StoredAccount> account;
  // The rules read's own answer: its failure fails only what consults the
  // rules, as a separate read would.
  StoreResult<std::vector<persistence::AccessRule>> rules = std::vector<persistence::AccessRule>();
  // Only when asked for and no account answers: the bans matching the
  // login, with their own answer as well.
  std::optional<StoreResult<MatchingBans>> bans;
  // Only when asked for: the unread offline messages of the login's name,
  // newest first, which the login delivers once it is activated; absent
  // when the read failed (the delivery then reads them itself).
  std::optional<std::vector<persistence::OfflineMessage>> unread_messages;
};

// A login store whose account and ban reads for one login were already made
// (with the access rules, in one snapshot): the login check's own
// account-and-ban read is answered from them instead of a read transaction
// of its own; every other call, and a read for another login, goes to
// `inner`. One login's check uses it, on whatever thread runs the check.
class PrereadLoginStore final : public LoginStore, public CombinedLoginReads {
 public:
  PrereadLoginStore(std::shared_ptr<LoginStore> inner, std::string key, std::string username, std::string address,
                    std::optional<StoredAccount> account, StoreResult<MatchingBans> bans)
      : inner_(std::move(inner)), key_(std::move(key)), username_(std::move(username)), address_(std::move(address)),
        account_(std::move(account)), bans_(std::move(bans)) {}

  StoreResult<AccountAndBan> find_account_and_ban(std::string_view key, std::string_view username,
                                                  std::string_view address, std::uint64_t now) override;

  // True when the reads were made for this login: its account-and-ban read
  // is then answered without the store.
  bool holds_reads_of(std::string_view key, std::string_view username, std::string_view address) const {
    return key == key_ && username == username_ && address == address_;
  }

  StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view key) override;
  StoreResult<bool> is_friend_account(const AccountId& account) override;
  StoreResult<bool> is_account_enabled(const AccountId& account) override;
  StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view username, std::string_view address,
                                                      std::uint64_t now) override;
  StoreResult<ReissueAnswer> complete_password_reissue(const AccountId& account, std::string_view password,
                                                      std::int64_t now) override;
  StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId& account, std::string_view password) override;
  StoreResult<std::vector<BanRow>> delete_expired_bans(std::uint64_t now) override;

 private:
  std::shared_ptr<LoginStore> inner_;
  std::string key_;
  std::string username_;
  std::string address_;
  std::optional<StoredAccount> account_;
  StoreResult<MatchingBans> bans_;
};

}  // namespace brellix::registry

// The login side's account store over the main database: the reads and
// writes of the login decision and of the session cleanup, each run on a
// connection leased from the verified-connection pool, so that a login does
// not pay for opening and verifying a connection; the account and ban reads
// of one login check share one lease and one read transaction.
// Blocking: call it on the blocking pool (LoginAuth does) or the cleanup
// retry thread. Safe on any thread; each call leases its own connection.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "persistence/connection_pool.h"
#include "registry/account_store.h"
#include "registry/login_check.h"
#include "registry/login_reads.h"

namespace brellix::registry {

class MainLoginStore final : public LoginStore, public CombinedLoginReads {
 public:
  explicit MainLoginStore(std::shared_ptr<persistence::MainConnectionPool> pool) : pool_(std::move(pool)) {}

  StoreResult<std::optional<StoredAccount>> find_registered_user_by_key(std::string_view key) override;
  StoreResult<bool> is_friend_account(const AccountId& account) override;
  StoreResult<bool> is_account_enabled(const AccountId& account) override;
  StoreResult<std::optional<BanRow>> find_matching_ban(std::string_view username, std::string_view address,
                                                      std::uint64_t now) override;
  StoreResult<AccountAndBan> find_account_and_ban(std::string_view key, std::string_view username,
                                                  std::string_view address, std::uint64_t now) override;
  // The account lookup that opens a login and the access rules the login
  // consults next, read in one snapshot on one lease: one read transaction
  // where there were two.
  // True when the rules of `database` (its file) are the ones this store
  // reads.
  bool reads_access_rules_of(const persistence::MainDatabase& database) const;
  // As `find_registered_user_by_key(key)` and then the access rules in id
  // order, and, when no account answers, the bans that match `username` or
  // `address`, in the same snapshot; with `mailbox`, that name's unread
  // offline messages as well: one statement, or, when that statement
  // fails, each part on its own in one read transaction. Fails as a whole
  // only when the account read (or the snapshot) fails.
  StoreResult<AccountAndAccessRules> find_account_access_rules_and_bans(std::string_view key, std::string_view username,
                                                                      std::string_view address,
                                                                      std::optional<std::string_view> mailbox);
  StoreResult<ReissueAnswer> complete_password_reissue(const AccountId& account, std::string_view password,
                                                      std::int64_t now) override;
  StoreResult<LoginPasswordAnswer> verify_login_password(const AccountId& account, std::string_view password) override;
  StoreResult<std::vector<BanRow>> delete_expired_bans(std::uint64_t now) override;

  // The session cleanup's writes. The user's transfer totals; exactly one
  // row must change.
  StoreResult<void> store_user_transfer_counts(const AccountId& account, std::uint64_t downloads,
                                               std::uint64_t uploads);
  // Sets state bit 3 (value 8) to the cloak flag, keeping every other bit,
  // while the account's registration is present; under the authentication
  // revision guard.
  StoreResult<void> update_user_state_bits(const AccountId& account, bool cloaked);

 private:
  struct BanQuery {
    std::string_view username;
    std::string_view address;
  };
  StoreResult<AccountAndAccessRules> read_account_and_access_rules(std::string_view key, std::optional<BanQuery> bans,
                                                                   std::optional<std::string_view> mailbox);

  std::shared_ptr<persistence::MainConnectionPool> pool_;
};

}  // namespace brellix::registry

#include "registry/login_reads.h"

#include <utility>

namespace brellix::registry {

StoreResult<std::optional<BanRow>> MatchingBans::first_unexpired(std::uint64_t now) const {
  for (const Row& row : rows) {
    if (row.expires_at > 0 && static_cast<std::uint64_t>(row.expires_at) < now) continue;
    if (!row.ban) return std::unexpected(StoreFailure{"invalid stored ban"});
    return std::optional<BanRow>(*row.ban);
  }
  return std::optional<BanRow>();
}

StoreResult<AccountAndBan> PrereadLoginStore::find_account_and_ban(std::string_view key, std::string_view username,
                                                                   std::string_view address, std::uint64_t now) {
  if (!holds_reads_of(key, username, address)) {
    auto* combined = dynamic_cast<CombinedLoginReads*>(inner_.get());
    if (combined) return combined->find_account_and_ban(key, username, address, now);
    auto account = inner_->find_registered_user_by_key(key);
    if (!account) return std::unexpected(account.error());
    return AccountAndBan{std::move(*account), inner_->find_matching_ban(username, address, now)};
  }
  AccountAndBan out{account_, std::optional<BanRow>()};
  if (bans_) {
    out.ban = bans_->first_unexpired(now);
  } else {
    out.ban = std::unexpected(bans_.error());
  }
  return out;
}

StoreResult<std::optional<StoredAccount>> PrereadLoginStore::find_registered_user_by_key(std::string_view key) {
  return inner_->find_registered_user_by_key(key);
}

StoreResult<bool> PrereadLoginStore::is_friend_account(const AccountId& account) {
  return inner_->is_friend_account(account);
}

StoreResult<bool> PrereadLoginStore::is_account_enabled(const AccountId& account) {
  return inner_->is_account_enabled(account);
}

StoreResult<std::optional<BanRow>> PrereadLoginStore::find_matching_ban(std::string_view username,
                                                                       std::string_view address, std::uint64_t now) {
  return inner_->find_matching_ban(username, address, now);
}

StoreResult<ReissueAnswer> PrereadLoginStore::complete_password_reissue(const AccountId& account,
                                                                       std::string_view password, std::int64_t now) {
  return inner_->complete_password_reissue(account, password, now);
}

StoreResult<LoginPasswordAnswer> PrereadLoginStore::verify_login_password(const AccountId& account,
                                                                         std::string_view password) {
  return inner_->verify_login_password(account, password);
}

StoreResult<std::vector<BanRow>> PrereadLoginStore::delete_expired_bans(std::uint64_t now) {
  return inner_->delete_expired_bans(now);
}

}  // namespace brellix::registry

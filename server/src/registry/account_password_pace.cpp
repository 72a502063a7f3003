#include "registry/account_password_pace.h"

#include <algorithm>

namespace brellix::registry {

AccountPasswordPace::SourceKey AccountPasswordPace::source_key(const PeerAddress& source) {
  PeerAddress kept = source.canonical();
  if (kept.is_v6()) std::fill(kept.bytes.begin() + 8, kept.bytes.end(), std::uint8_t{0});
  SourceKey key{};
  key[0] = kept.is_v6() ? 6 : 4;
  std::copy(kept.bytes.begin(), kept.bytes.end(), key.begin() + 1);
  return key;
}

AccountPasswordPace::Entry& AccountPasswordPace::entry_locked(std::string_view account_key, runtime::SteadyTime now) {
  auto found = accounts_.find(account_key);
  if (found != accounts_.end()) return found->second;
  if (accounts_.size() >= capacity_) {
    // Accounts quiet for long go first; failing that, any one.
    std::erase_if(accounts_, [now](const auto& account) {
      return account.second.failures == 0 || now - account.second.last_failure >= kForgetAfter;
    });
    if (accounts_.size() >= capacity_) accounts_.erase(accounts_.begin());
  }
  return accounts_.emplace(std::string(account_key), Entry{}).first->second;
}

AccountPasswordPace::Turn AccountPasswordPace::take_turn(std::string_view account_key, const PeerAddress& source,
                                                         runtime::SteadyTime now) {
  Turn turn;
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(account_key);
  if (found == accounts_.end()) return turn;
  Entry& entry = found->second;
  if (entry.failures > 0 && now - entry.last_failure >= kForgetAfter) entry.failures = 0;
  if (entry.failures < kFreeFailures) return turn;
  if (entry.good_source && *entry.good_source == source_key(source)) return turn;
  const runtime::SteadyTime at = std::max(entry.next_turn, now);
  turn.wait = at - now;
  if (turn.wait > kLongestWait) {
    turn.refused = true;
    return turn;
  }
  entry.next_turn = at + kPace;
  return turn;
}

void AccountPasswordPace::record_failure(std::string_view account_key, runtime::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Entry& entry = entry_locked(account_key, now);
  if (entry.failures > 0 && now - entry.last_failure >= kForgetAfter) entry.failures = 0;
  entry.failures = std::min<std::uint32_t>(entry.failures + 1, 1'000'000);
  entry.last_failure = now;
}

void AccountPasswordPace::record_success(std::string_view account_key, const PeerAddress& source) {
  std::lock_guard lock(mutex_);
  // Only an account that has had wrong passwords is kept: a good login of
  // any other costs no room.
  auto found = accounts_.find(account_key);
  if (found == accounts_.end()) return;
  found->second.failures = 0;
  found->second.good_source = source_key(source);
}

}  // namespace brellix::registry

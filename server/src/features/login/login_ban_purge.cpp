#include "features/login/login_ban_purge.h"

#include <mutex>
#include <utility>
#include <vector>

namespace brellix::features {

bool claim_login_ban_purge(const std::shared_ptr<registry::LoginAuth>& auth, std::uint64_t now_unix) {
  // Lock: `mutex` guards `last`, one entry per living authenticator (a
  // process runs one; tests a few), keyed by ownership so that a new
  // authenticator never inherits the time of one that is gone.
  struct Throttle {
    std::mutex mutex;
    std::vector<std::pair<std::weak_ptr<registry::LoginAuth>, std::uint64_t>> last;
  };
  static Throttle throttle;
  std::lock_guard lock(throttle.mutex);
  std::erase_if(throttle.last, [](const auto& entry) { return entry.first.expired(); });
  for (auto& [owner, last] : throttle.last) {
    if (owner.owner_before(auth) || auth.owner_before(owner)) continue;
    if (now_unix >= last && now_unix - last < kLoginBanPurgeSeconds) return false;
    last = now_unix;
    return true;
  }
  throttle.last.emplace_back(auth, now_unix);
  return true;
}

}  // namespace brellix::features

// When the login path purges expired bans: at most once a minute for each
// login authenticator, since the ban check of a login skips a ban whose
// expiry has passed and so no login needs the purge to have run.
// Safe on any thread; one lock of its own, taken alone.
#pragma once

#include <cstdint>
#include <memory>

namespace brellix::registry {
class LoginAuth;
}

namespace brellix::features {

inline constexpr std::uint64_t kLoginBanPurgeSeconds = 60;

// True for the first login of `auth`, then once `kLoginBanPurgeSeconds` of
// `now_unix` have passed since the last true (or at once when the clock
// went back); the caller then runs the purge.
bool claim_login_ban_purge(const std::shared_ptr<registry::LoginAuth>& auth, std::uint64_t now_unix);

}  // namespace brellix::features

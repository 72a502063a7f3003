#include "effects/login_limiter.h"

#include <algorithm>
#include <iterator>

namespace brellix::effects {

LoginAdmission admit_admin_login_attempt(AdminLoginAttempts& attempts, std::string_view key, runtime::SteadyTime now) {
  auto table = attempts.table().lock();
  if (!table) return LoginAdmission::Unavailable;
  auto& records = **table;

  // A monotonic clock younger than the window simply has nothing older than
  // the cutoff; that is no reason to refuse.
  const bool has_cutoff = now.time_since_epoch() >= kAdminLoginWindow;
  if (has_cutoff) {
    const auto cutoff = now - kAdminLoginWindow;
    std::erase_if(records, [cutoff](const auto& entry) { return entry.second.last_attempt <= cutoff; });
  }

  if (auto found = records.find(std::string(key)); found != records.end()) {
    if (found->second.count >= kAdminLoginAttempts) return LoginAdmission::Refused;
    ++found->second.count;
    found->second.last_attempt = now;
    return LoginAdmission::Admitted;
  }
  if (records.size() >= kAdminLoginKeys) {
    auto oldest = std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) {
      return a.second.last_attempt < b.second.last_attempt;
    });
    records.erase(oldest);
  }
  records.emplace(std::string(key), AdminLoginAttempts::Record{1, now});
  return LoginAdmission::Admitted;
}

bool clear_admin_login_attempts(AdminLoginAttempts& attempts, std::string_view key) {
  auto table = attempts.table().lock();
  if (!table) return true;
  (*table)->erase(std::string(key));
  return false;
}

}  // namespace brellix::effects

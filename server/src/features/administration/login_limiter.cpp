#include "features/administration/login_limiter.h"

#include <algorithm>

namespace brellix::features {

namespace {

// Drops the failures a window old; `now` younger than the window keeps all.
void forget_old_failures(AdminLoginAttempts::Failures& failures, runtime::SteadyTime now) {
  if (now.time_since_epoch() < kAdminLoginFailureWindow) return;
  const auto cutoff = now - kAdminLoginFailureWindow;
  while (!failures.empty() && failures.front() <= cutoff) failures.pop_front();
}

}  // namespace

AdminLoginTurn take_admin_login_turn(AdminLoginAttempts& attempts, runtime::SteadyTime now) {
  AdminLoginTurn turn;
  auto pace = attempts.failures().lock();
  if (!pace) {
    turn.unavailable = true;
    return turn;
  }
  auto& [failures, next_turn] = **pace;
  forget_old_failures(failures, now);
  if (failures.size() < kAdminLoginFailures) return turn;
  const runtime::SteadyTime at = std::max(next_turn, now);
  turn.wait = at - now;
  if (turn.wait > kAdminLoginLongestTurnWait) {
    turn.busy = true;
    return turn;
  }
  next_turn = at + kAdminLoginPace;
  return turn;
}

LoginAdmission admit_admin_login_attempt(AdminLoginAttempts& attempts, std::string_view key, runtime::SteadyTime now) {
  if (!attempts.failures().lock()) return LoginAdmission::Unavailable;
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
  // A full table refuses the newcomer: making room would forget a key's
  // count, and with it the throttle of a key at its limit.
  if (records.size() >= kAdminLoginKeys) return LoginAdmission::Refused;
  records.emplace(std::string(key), AdminLoginAttempts::Record{1, now});
  return LoginAdmission::Admitted;
}

bool note_admin_login_failure(AdminLoginAttempts& attempts, runtime::SteadyTime now) {
  auto pace = attempts.failures().lock();
  if (!pace) return true;
  auto& times = (*pace)->failures;
  forget_old_failures(times, now);
  times.push_back(now);
  while (times.size() > kAdminLoginFailures) times.pop_front();
  return false;
}

bool clear_admin_login_attempts(AdminLoginAttempts& attempts, std::string_view key) {
  auto table = attempts.table().lock();
  if (!table) return true;
  (*table)->erase(std::string(key));
  return false;
}

}  // namespace brellix::features

// The administrator login attempt limiter: at most three attempts per key
// (the peer or the account name the administration login passes) within 300
// seconds, in a table of at most 1,024 keys. A full table forgets its oldest
// record to make room, so spraying new keys cannot lock everyone else out.
// One short mutex guards the table; both operations are synchronous and
// never wait while holding it. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::effects {

enum class LoginAdmission : std::uint8_t { Admitted = 0, Refused = 1, Unavailable = 2 };

inline constexpr std::chrono::seconds kAdminLoginWindow{300};
inline constexpr std::uint32_t kAdminLoginAttempts = 3;
inline constexpr std::size_t kAdminLoginKeys = 1024;

class AdminLoginAttempts {
 public:
  struct Record {
    std::uint32_t count = 0;
    runtime::SteadyTime last_attempt;
  };
  using Table = std::unordered_map<std::string, Record>;

  // For tests: the guarded table.
  runtime::PoisonableMutex<Table>& table() { return table_; }

 private:
  runtime::PoisonableMutex<Table> table_;
};

// Counts an attempt of `key` at `now` (a monotonic instant); Unavailable only
// when the table's lock is poisoned.
LoginAdmission admit_admin_login_attempt(AdminLoginAttempts& attempts, std::string_view key, runtime::SteadyTime now);

// Forgets the key after a successful login; true when the lock was poisoned
// (and nothing changed).
bool clear_admin_login_attempts(AdminLoginAttempts& attempts, std::string_view key);

}  // namespace brellix::effects

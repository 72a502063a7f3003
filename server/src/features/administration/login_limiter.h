// The administrator login attempt limiter: at most three attempts per key
// (the peer address the administration login passes, an IPv6 peer by its
// /64) within 300 seconds, in a table of at most 1,024 keys. A full table
// refuses a new key and forgets nobody: a throttled key stays throttled
// however many other keys try. Over every key, 30 failed logins a minute
// set the pace: past them, each attempt waits for a turn, one every two
// seconds across all keys, so that neither many addresses nor one full table
// make the guessing faster, while the right password still passes when its
// turn comes. An attempt whose turn is more than 30 seconds away is not
// queued: it is told when to come back.
// Two short mutexes, `table_` and `failures_`, never held together; the
// operations are synchronous and never wait while holding one. Safe from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"
#include "runtime/poisonable_mutex.h"

namespace brellix::features {

enum class LoginAdmission : std::uint8_t { Admitted = 0, Refused = 1, Unavailable = 2 };

inline constexpr std::chrono::seconds kAdminLoginWindow{300};
inline constexpr std::uint32_t kAdminLoginAttempts = 3;
inline constexpr std::size_t kAdminLoginKeys = 1024;
inline constexpr std::chrono::seconds kAdminLoginFailureWindow{60};
inline constexpr std::size_t kAdminLoginFailures = 30;
inline constexpr std::chrono::seconds kAdminLoginPace{2};
inline constexpr std::chrono::seconds kAdminLoginLongestTurnWait{30};

// When an attempt may be verified: at once, after `wait`, or not queued at
// all (`busy`: come back after `wait`, rounded up to whole seconds).
struct AdminLoginTurn {
  std::chrono::nanoseconds wait{0};
  bool busy = false;
  bool unavailable = false;  // the lock is poisoned
};

class AdminLoginAttempts {
 public:
  struct Record {
    std::uint32_t count = 0;
    runtime::SteadyTime last_attempt;
  };
  using Table = std::unordered_map<std::string, Record>;

  // The instants of the latest failed logins, oldest first, at most
  // kAdminLoginFailures of them.
  using Failures = std::deque<runtime::SteadyTime>;

  // The latest failures and the next free turn while they set the pace.
  struct Pace {
    Failures failures;
    runtime::SteadyTime next_turn{};
  };

  // For tests: the guarded table.
  runtime::PoisonableMutex<Table>& table() { return table_; }
  runtime::PoisonableMutex<Pace>& failures() { return failures_; }

 private:
  runtime::PoisonableMutex<Table> table_;
  runtime::PoisonableMutex<Pace> failures_;
};

// The turn of an attempt at `now`, taken before the attempt is counted
// against its key (an attempt told to come back has cost its key nothing).
AdminLoginTurn take_admin_login_turn(AdminLoginAttempts& attempts, runtime::SteadyTime now);

// Counts an attempt of `key` at `now` (a monotonic instant); Unavailable only
// when the table's lock is poisoned.
LoginAdmission admit_admin_login_attempt(AdminLoginAttempts& attempts, std::string_view key, runtime::SteadyTime now);

// Counts a failed login (wrong name or password) at `now` against the cap
// over every key; true when the lock was poisoned (and nothing changed).
bool note_admin_login_failure(AdminLoginAttempts& attempts, runtime::SteadyTime now);

// Forgets the key after a successful login; true when the lock was poisoned
// (and nothing changed).
bool clear_admin_login_attempts(AdminLoginAttempts& attempts, std::string_view key);

}  // namespace brellix::features

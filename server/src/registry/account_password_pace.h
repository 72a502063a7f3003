// AccountPasswordPace: how fast wrong passwords for one registered account
// are checked, over every source address. After three wrong passwords in a
// row (forgotten after ten quiet minutes) each check of the account's
// password waits for a turn, one a second; a login whose turn is more than
// five seconds away is not checked and is answered as new logins are while
// they come too fast. The
// source address (an IPv4 address, or the /64 of an IPv6 one) of the
// account's last good login since its first wrong password is never held
// back, so that guesses from elsewhere slow the guessing, not the owner. A
// good password clears the account's count. Only accounts that have had
// wrong passwords take room, at most 65,536 of them.
// Used by the login arm, through the server's one `LoginAuth`.
// Thread-safety: any thread. `mutex_` guards the table; it is a leaf.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "registry/peer_address.h"
#include "runtime/clock.h"

namespace brellix::registry {

class AccountPasswordPace {
 public:
  static constexpr std::uint32_t kFreeFailures = 3;
  static constexpr std::chrono::seconds kPace{1};
  static constexpr std::chrono::seconds kLongestWait{5};
  static constexpr std::chrono::minutes kForgetAfter{10};
  static constexpr std::size_t kDefaultCapacity = 65'536;

  explicit AccountPasswordPace(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // When the password of `account_key`'s login from `source` may be checked:
  // after `wait`, or never (`refused`).
  struct Turn {
    std::chrono::nanoseconds wait{0};
    bool refused = false;
  };
  Turn take_turn(std::string_view account_key, const PeerAddress& source, runtime::SteadyTime now);

  void record_failure(std::string_view account_key, runtime::SteadyTime now);
  void record_success(std::string_view account_key, const PeerAddress& source);

 private:
  using SourceKey = std::array<std::uint8_t, 17>;  // family byte, then the address bytes kept
  static SourceKey source_key(const PeerAddress& source);
  struct Entry {
    std::uint32_t failures = 0;
    runtime::SteadyTime last_failure{};
    runtime::SteadyTime next_turn{};
    std::optional<SourceKey> good_source;
  };
  Entry& entry_locked(std::string_view account_key, runtime::SteadyTime now);  // mutex_ held

  std::size_t capacity_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> accounts_;  // guarded by mutex_
};

}  // namespace brellix::registry

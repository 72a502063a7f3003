// The bounds on offline messages that one writer can make the server hold:
// a body no longer than the private-message byte limit, at most
// `kHeldPerRecipient` messages held for one recipient (the store counts them
// when it writes), and at most `kOfflineWritesPerMinute` writes by one sender
// in a minute, counted here.
// `OfflineWriteWindow` is shared by every command task of a run; its one
// short mutex guards the whole table and is never held across a wait. Safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/clock.h"

namespace brellix::features {

inline constexpr std::int64_t kHeldPerRecipient = 100;
inline constexpr std::uint32_t kOfflineWritesPerMinute = 20;
inline constexpr std::chrono::seconds kOfflineWriteWindow{60};
inline constexpr std::size_t kOfflineWriteSenders = 4096;

class OfflineWriteWindow {
 public:
  // At most `sender_limit` senders are tracked: senders whose minute has
  // passed are forgotten first, then, when the table is still full, the one
  // whose minute began first.
  explicit OfflineWriteWindow(std::size_t sender_limit = kOfflineWriteSenders);

  // Counts one write of `sender` (compared without regard to case) at `now`;
  // false, counting nothing, when the sender has already written its
  // allowance in the minute that began with its first counted write.
  bool admit(std::string_view sender, runtime::SteadyTime now);

 private:
  friend struct OfflineWriteWindowTesting;  // the tests' reader of the senders tracked
  struct Entry {
    std::string key;
    runtime::SteadyTime start;
    std::uint32_t writes = 0;
  };

  const std::size_t sender_limit_;
  mutable std::mutex mutex_;  // guards order_ and index_
  std::list<Entry> order_;    // by the start of each sender's minute, oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace brellix::features

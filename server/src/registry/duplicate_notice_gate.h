// DuplicateNoticeGate: how often an online user is told that someone tried
// to log in with their name. One notice per user and source address of the
// attempts (an IPv4 address, IPv4-mapped IPv6 counted as IPv4, or the /64 of
// an IPv6 address) in every 10 seconds; the attempts in between are held
// back and counted. The count of a pair is written in one event line,
// "BRELLIX_DUPLICATE_LOGIN_NOTICES_HELD user={name key} address={source}
// held={count}", once its 10 seconds are over: when the pair's next notice
// goes out, or when a later attempt finds the pair's entry expired.
// Over all sources, a user is told at most four times in 10 seconds: the
// attempts of a new pair past that are held back and counted as the pair's,
// so that attempts from ever new addresses do not multiply the notices.
// Used by the login arm, through the server's one `LoginAuth`.
// Thread-safety: any thread. `mutex_` guards the table and its order; it is
// a leaf, and no line is written while it is held.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "registry/peer_address.h"
#include "runtime/clock.h"

namespace brellix::registry {

class DuplicateNoticeGate {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  // Pairs kept at once; beyond, the oldest pair is let go (its count is
  // written first).
  static constexpr std::size_t kDefaultCapacity = 65'536;
  // Notices one user is sent in an interval, over all sources.
  static constexpr std::uint32_t kNoticesPerUser = 4;

  explicit DuplicateNoticeGate(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when the holder of `user_key` is to be told of this attempt from
  // `source` now; false when the notice is held back (and counted).
  bool admit(std::string_view user_key, const PeerAddress& source, runtime::SteadyTime now);

  // "192.0.2.7", or "2001:db8:1:2::/64" for an IPv6 source.
  static std::string source_text(const PeerAddress& source);

 private:
  friend struct DuplicateNoticeGateTesting;  // the tests' reader of the notices held back
  using SourceKey = std::array<std::uint8_t, 17>;  // family byte, then the address bytes kept
  using Key = std::pair<std::string, SourceKey>;
  struct Entry {
    runtime::SteadyTime sent_at;
    std::uint64_t held = 0;
  };
  // A user's notices in the interval that began at `since`.
  struct UserWindow {
    runtime::SteadyTime since;
    std::uint32_t sent = 0;
  };
  struct HeldLine {
    std::string user;
    std::string source;
    std::uint64_t held = 0;
  };

  std::size_t capacity_;
  mutable std::mutex mutex_;
  using Entries = std::map<Key, Entry>;
  Entries entries_;                        // guarded by mutex_
  std::list<Entries::iterator> order_;     // guarded by mutex_; every entry, oldest notice first
  std::map<std::string, UserWindow, std::less<>> users_;  // guarded by mutex_; at most capacity_ entries
  std::uint64_t held_ = 0;        // guarded by mutex_
};

}  // namespace brellix::registry

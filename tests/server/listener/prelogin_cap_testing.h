// The tests' reader of the pre-login cap: the connections refused and
// evicted since start, and the slots a peer's source address holds now.
#pragma once

#include <cstdint>
#include <mutex>

#include "listener/prelogin_cap.h"

namespace brellix::listener {

struct PreloginCapTesting {
  static std::uint64_t refused(const PreloginCap& cap) {
    std::lock_guard lock(cap.mutex_);
    return cap.refused_;
  }
  static std::uint64_t evicted(const PreloginCap& cap) {
    std::lock_guard lock(cap.mutex_);
    return cap.evicted_;
  }
  static std::uint64_t held(const PreloginCap& cap, const session_command::PeerAddress& peer) {
    std::lock_guard lock(cap.mutex_);
    auto found = cap.entries_.find(PreloginCap::key_of(peer));
    return found == cap.entries_.end() ? 0 : found->second.held;
  }
};

}  // namespace brellix::listener

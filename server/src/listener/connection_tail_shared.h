// What the connection tails of one listener share: see ConnectionTailShared.
// Made by the accept loop's first admission and never changed; held by the
// loop and by every tail through a one-word counted reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "open_nap_tls/close_gate.h"
#include "runtime/counted_ref.h"

namespace brellix::listener {

// What the tails of one listener's connections share and never change: the
// listener's count of open connections and the close gate that its
// connections are handed (none: nothing lingers). One block per accept
// loop, of which every tail keeps one handle.
struct ConnectionTailShared {
  std::shared_ptr<std::atomic<std::uint64_t>> open_connections;
  std::shared_ptr<open_nap_tls::DetachedCloseGate> close_gate;
  mutable std::atomic<std::uint32_t> references{0};
};

using SharedTailParts = runtime::CountedRef<const ConnectionTailShared>;

}  // namespace brellix::listener

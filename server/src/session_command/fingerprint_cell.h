// A client's declared fingerprint (type 9205): written by its session,
// read by whoever attaches it to messages relayed for that client (the
// login, the transfer negotiation, the relayed-message handler).
// Lock: `mutex` guards every field.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace brellix::session_command {

struct FingerprintCell {
  std::mutex mutex;
  bool seen = false;
  bool valid = false;
  std::array<std::uint8_t, 32> fingerprint{};
};

}  // namespace brellix::session_command

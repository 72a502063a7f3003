// The per-connection values of a client session: computed once when the
// server starts, from the settings of that moment, and copied into every
// accepted connection. Only the first-frame timeout follows later settings
// (the listener reads its cell for each connection). Plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "protocol/text_payload.h"

namespace brellix::settings {
struct OpenNapSettings;
}

namespace brellix::session {

struct SessionValues {
  std::size_t max_payload = 65535;          // frames built for the session
  std::uint64_t outbound_byte_limit = 65539;  // L: byte budget and held limit
  std::chrono::milliseconds first_frame_timeout{30'000};
  std::chrono::milliseconds motd_interval{30'000};
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  std::uint16_t default_client_max_payload = 8192;
  std::uint16_t brellix_client_max_payload = 65535;
  std::size_t compression_threshold = 512;
  std::chrono::seconds hash_proof_interval{60};
  std::chrono::seconds hash_proof_reply_timeout{10};
  // How long a refused login keeps its socket, unread, before closing it.
  std::chrono::milliseconds refused_linger{5'000};

  friend bool operator==(const SessionValues&, const SessionValues&) = default;
};

// max(maxPayload + 4, physical memory / 4 / max(maxSessions, 1)); a memory
// size of 0 gives maxPayload + 4.
std::uint64_t outbound_byte_limit(std::uint64_t max_payload, std::uint64_t physical_memory,
                                  std::uint64_t max_sessions);

// The machine's physical memory in bytes, 0 when unknown.
std::uint64_t physical_memory_bytes();

// The values of a settings snapshot: the frame limits, L, the first-frame
// timeout, the client payload limits, the hash-proof timings and the
// compression threshold (zero timings and a zero threshold fall back to 60 s,
// 10 s and 512 bytes).
SessionValues session_values_from(const settings::OpenNapSettings& settings, std::uint64_t physical_memory);

}  // namespace brellix::session

// The five connection and extension tuning documents nested in the runtime
// settings document (`tcpKeepalive`, `clientPayloadLimits`,
// `serverLivenessProbe`, `qebHashProof`, `qebCompression`). A default-built
// record is the all-default document. Plain data; safe from any thread.
#pragma once

#include <cstdint>

namespace brellix::settings {

struct TcpKeepaliveSettings {
  std::uint64_t time_secs = 60;
  std::uint64_t interval_secs = 10;
  bool operator==(const TcpKeepaliveSettings&) const = default;
};

// `brellixClientNamePrefix` is a retired key: read over, never kept or written.
struct ClientPayloadLimitSettings {
  std::uint16_t default_max_payload = 8192;
  std::uint16_t brellix_client_max_payload = 65535;
  bool operator==(const ClientPayloadLimitSettings&) const = default;
};

// `clientNamePrefix` is a retired key: read over, never kept or written.
struct ServerLivenessProbeSettings {
  std::uint64_t reply_timeout_ms = 5000;
  bool operator==(const ServerLivenessProbeSettings&) const = default;
};

struct QebHashProofSettings {
  std::uint64_t interval_secs = 60;
  std::uint64_t reply_timeout_secs = 10;
  bool operator==(const QebHashProofSettings&) const = default;
};

struct QebCompressionSettings {
  std::uint32_t min_bytes = 512;
  bool operator==(const QebCompressionSettings&) const = default;
};

}  // namespace brellix::settings

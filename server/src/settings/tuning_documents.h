// The five connection and extension tuning documents nested in the runtime
// settings document (`tcpKeepalive`, `clientPayloadLimits`,
// `serverLivenessProbe`, `qebHashProof`, `qebCompression`): every key may be
// absent, unknown keys are refused, and a default-built record is the
// all-default document. Values are not range-checked here; the settings load
// does that. Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>

#include "settings/document_reader.h"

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

// Tables of the five documents; written with their kept keys in order.
extern const DocumentShape kTcpKeepaliveSettingsShape;
extern const DocumentShape kClientPayloadLimitSettingsShape;
extern const DocumentShape kServerLivenessProbeSettingsShape;
extern const DocumentShape kQebHashProofSettingsShape;
extern const DocumentShape kQebCompressionSettingsShape;

// Each document at the reader's position, in object or array form.
DocumentResult<TcpKeepaliveSettings> deserialize_tcp_keepalive_settings(TextReader& reader);
DocumentResult<ClientPayloadLimitSettings> deserialize_client_payload_limit_settings(TextReader& reader);
DocumentResult<ServerLivenessProbeSettings> deserialize_server_liveness_probe_settings(TextReader& reader);
DocumentResult<QebHashProofSettings> deserialize_qeb_hash_proof_settings(TextReader& reader);
DocumentResult<QebCompressionSettings> deserialize_qeb_compression_settings(TextReader& reader);

// The same from a parsed value: a list in array form, an object by its walk.
DocumentResult<TcpKeepaliveSettings> deserialize_tcp_keepalive_settings_value(const JsonValue& value);
DocumentResult<ClientPayloadLimitSettings> deserialize_client_payload_limit_settings_value(
    const JsonValue& value);
DocumentResult<ServerLivenessProbeSettings> read_server_liveness_probe_value(const JsonValue& value);
DocumentResult<QebHashProofSettings> deserialize_qeb_hash_proof_settings_value(const JsonValue& value);
DocumentResult<QebCompressionSettings> deserialize_qeb_compression_settings_value(const JsonValue& value);

using TcpKeepaliveSettingsCodec =
    NamedDocumentCodec<TcpKeepaliveSettings, kTcpKeepaliveSettingsShape, &deserialize_tcp_keepalive_settings,
                       &deserialize_tcp_keepalive_settings_value>;
using ClientPayloadLimitSettingsCodec =
    NamedDocumentCodec<ClientPayloadLimitSettings, kClientPayloadLimitSettingsShape,
                       &deserialize_client_payload_limit_settings, &deserialize_client_payload_limit_settings_value>;
using ServerLivenessProbeSettingsCodec =
    NamedDocumentCodec<ServerLivenessProbeSettings, kServerLivenessProbeSettingsShape,
                       &deserialize_server_liveness_probe_settings, &read_server_liveness_probe_value>;
using QebHashProofSettingsCodec =
    NamedDocumentCodec<QebHashProofSettings, kQebHashProofSettingsShape, &deserialize_qeb_hash_proof_settings,
                       &deserialize_qeb_hash_proof_settings_value>;
using QebCompressionSettingsCodec =
    NamedDocumentCodec<QebCompressionSettings, kQebCompressionSettingsShape, &deserialize_qeb_compression_settings,
                       &deserialize_qeb_compression_settings_value>;

}  // namespace brellix::settings

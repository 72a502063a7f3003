#include "settings/tuning_documents.h"

#include <array>

namespace brellix::settings {

namespace {

constexpr std::array kTcpKeepaliveFields{
    field<&TcpKeepaliveSettings::time_secs>("timeSecs"),
    field<&TcpKeepaliveSettings::interval_secs>("intervalSecs"),
};

constexpr std::array kClientPayloadLimitFields{
    field<&ClientPayloadLimitSettings::default_max_payload>("defaultMaxPayload"),
    field<&ClientPayloadLimitSettings::brellix_client_max_payload>("brellixClientMaxPayload"),
    ignored_field("brellixClientNamePrefix"),
};

constexpr std::array kServerLivenessProbeFields{
    field<&ServerLivenessProbeSettings::reply_timeout_ms>("replyTimeoutMs"),
    ignored_field("clientNamePrefix"),
};

constexpr std::array kQebHashProofFields{
    field<&QebHashProofSettings::interval_secs>("intervalSecs"),
    field<&QebHashProofSettings::reply_timeout_secs>("replyTimeoutSecs"),
};

constexpr std::array kQebCompressionFields{
    field<&QebCompressionSettings::min_bytes>("minBytes"),
};

}  // namespace

const DocumentShape kTcpKeepaliveSettingsShape{"TcpKeepaliveSettings", kTcpKeepaliveFields, {},
                                               UnknownKeys::Refuse};
const DocumentShape kClientPayloadLimitSettingsShape{"ClientPayloadLimitSettings", kClientPayloadLimitFields,
                                                     {}, UnknownKeys::Refuse};
const DocumentShape kServerLivenessProbeSettingsShape{"ServerLivenessProbeSettings",
                                                      kServerLivenessProbeFields, {}, UnknownKeys::Refuse};
const DocumentShape kQebHashProofSettingsShape{"QebHashProofSettings", kQebHashProofFields, {},
                                               UnknownKeys::Refuse};
const DocumentShape kQebCompressionSettingsShape{"QebCompressionSettings", kQebCompressionFields, {},
                                                 UnknownKeys::Refuse};

DocumentResult<TcpKeepaliveSettings> deserialize_tcp_keepalive_settings(TextReader& reader) {
  return read_document_text_as<TcpKeepaliveSettings>(reader, kTcpKeepaliveSettingsShape);
}
DocumentResult<ClientPayloadLimitSettings> deserialize_client_payload_limit_settings(TextReader& reader) {
  return read_document_text_as<ClientPayloadLimitSettings>(reader, kClientPayloadLimitSettingsShape);
}
DocumentResult<ServerLivenessProbeSettings> deserialize_server_liveness_probe_settings(TextReader& reader) {
  return read_document_text_as<ServerLivenessProbeSettings>(reader, kServerLivenessProbeSettingsShape);
}
DocumentResult<QebHashProofSettings> deserialize_qeb_hash_proof_settings(TextReader& reader) {
  return read_document_text_as<QebHashProofSettings>(reader, kQebHashProofSettingsShape);
}
DocumentResult<QebCompressionSettings> deserialize_qeb_compression_settings(TextReader& reader) {
  return read_document_text_as<QebCompressionSettings>(reader, kQebCompressionSettingsShape);
}

DocumentResult<TcpKeepaliveSettings> deserialize_tcp_keepalive_settings_value(const JsonValue& value) {
  return read_document_from_value<TcpKeepaliveSettings>(value, kTcpKeepaliveSettingsShape);
}
DocumentResult<ClientPayloadLimitSettings> deserialize_client_payload_limit_settings_value(
    const JsonValue& value) {
  return read_document_from_value<ClientPayloadLimitSettings>(value, kClientPayloadLimitSettingsShape);
}
DocumentResult<ServerLivenessProbeSettings> read_server_liveness_probe_value(const JsonValue& value) {
  return read_document_from_value<ServerLivenessProbeSettings>(value, kServerLivenessProbeSettingsShape);
}
DocumentResult<QebHashProofSettings> deserialize_qeb_hash_proof_settings_value(const JsonValue& value) {
  return read_document_from_value<QebHashProofSettings>(value, kQebHashProofSettingsShape);
}
DocumentResult<QebCompressionSettings> deserialize_qeb_compression_settings_value(const JsonValue& value) {
  return read_document_from_value<QebCompressionSettings>(value, kQebCompressionSettingsShape);
}

}  // namespace brellix::settings

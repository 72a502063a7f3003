#include "settings/legacy_runtime_documents.h"

#include "settings/document_reader.h"

namespace brellix::settings {

namespace {

constexpr Presence kRequired = Presence::Required;

constexpr FieldSpec kV2Fields[] = {
    field<&LegacyRuntimeDocumentV2::server_fqdn>("serverFqdn", kRequired),
    field<&LegacyRuntimeDocumentV2::max_sessions, UsizeCodec>("maxSessions", kRequired),
    field<&LegacyRuntimeDocumentV2::max_payload, UsizeCodec>("maxPayload", kRequired),
    field<&LegacyRuntimeDocumentV2::login_timeout_millis>("loginTimeoutMillis", kRequired),
};
constexpr DocumentShape kV2Shape{"LegacyRuntimeDocumentV2", kV2Fields, {}, UnknownKeys::Refuse};

constexpr FieldSpec kV3Fields[] = {
    field<&LegacyRuntimeDocumentV3::server_fqdn>("serverFqdn", kRequired),
    field<&LegacyRuntimeDocumentV3::max_sessions, UsizeCodec>("maxSessions", kRequired),
    field<&LegacyRuntimeDocumentV3::max_payload, UsizeCodec>("maxPayload", kRequired),
    field<&LegacyRuntimeDocumentV3::login_timeout_millis>("loginTimeoutMillis", kRequired),
    field<&LegacyRuntimeDocumentV3::protocol_locale>("protocolLocale", kRequired),
};
constexpr DocumentShape kV3Shape{"LegacyRuntimeDocumentV3", kV3Fields, {}, UnknownKeys::Refuse};

}  // namespace

DocumentResult<LegacyRuntimeDocumentV2> read_legacy_runtime_document_v2(std::string_view text) {
  return read_document_from_text<LegacyRuntimeDocumentV2>(text, kV2Shape);
}

DocumentResult<LegacyRuntimeDocumentV3> read_legacy_runtime_document_v3(std::string_view text) {
  return read_document_from_text<LegacyRuntimeDocumentV3>(text, kV3Shape);
}

std::string write_legacy_runtime_document_v3(const LegacyRuntimeDocumentV3& document) {
  return write_document_text(kV3Shape, document);
}

}  // namespace brellix::settings

#include "settings/listener_documents.h"

#include "settings/document_reader.h"

namespace brellix::settings {

namespace {

constexpr FieldSpec kEndpointFields[] = {
    field<&EndpointDocument::address>("address", Presence::Required),
    field<&EndpointDocument::port>("port", Presence::Required),
};
constexpr DocumentShape kEndpointShape{"EndpointDocument", kEndpointFields, {}, UnknownKeys::Refuse};
constexpr DocumentShape kRequestEndpointShape{"ListenerEndpointDocument", kEndpointFields, {}, UnknownKeys::Refuse};

constexpr FieldSpec kListenerFields[] = {
    field<&ListenerDocument::endpoints, ListCodec<DocumentCodec<EndpointDocument, kEndpointShape>>>(
        "endpoints", Presence::Required),
};
constexpr DocumentShape kListenerShape{"ListenerDocument", kListenerFields, {}, UnknownKeys::Refuse};

constexpr FieldSpec kIdentityFields[] = {
    field<&IdentityDocument::server_id>("serverId", Presence::Required),
};
constexpr DocumentShape kIdentityShape{"IdentityDocument", kIdentityFields, {}, UnknownKeys::Refuse};

}  // namespace

DocumentResult<ListenerDocument> read_listener_document(std::string_view text) {
  return read_document_from_text<ListenerDocument>(text, kListenerShape);
}

DocumentResult<IdentityDocument> read_identity_document(std::string_view text) {
  return read_document_from_text<IdentityDocument>(text, kIdentityShape);
}

DocumentResult<EndpointDocument> deserialize_listener_endpoint_document(TextReader& reader) {
  return read_document_text_as<EndpointDocument>(reader, kRequestEndpointShape);
}

std::string write_listener_document(const ListenerDocument& document) {
  return write_document_text(kListenerShape, document);
}

std::string write_identity_document(const IdentityDocument& document) {
  return write_document_text(kIdentityShape, document);
}

}  // namespace brellix::settings

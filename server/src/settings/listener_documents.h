// The listener and identity documents of sections `open_nap_listeners` and
// `server_identity`: the OpenNap listener endpoints and the server's
// identifier. Every key is required and unknown keys are refused; addresses,
// ports and identifiers are kept exactly as written (their checks belong to
// the settings load). Pure functions over plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/json_text.h"

namespace brellix::settings {

struct EndpointDocument {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const EndpointDocument&) const = default;
};

struct ListenerDocument {
  std::vector<EndpointDocument> endpoints;
  bool operator==(const ListenerDocument&) const = default;
};

struct IdentityDocument {
  std::string server_id;
  bool operator==(const IdentityDocument&) const = default;
};

// Whole stored texts: the document in object or array form, then only
// whitespace.
DocumentResult<ListenerDocument> read_listener_document(std::string_view text);
DocumentResult<IdentityDocument> read_identity_document(std::string_view text);

// One endpoint entry of the listener settings page's request, object or
// array form, at the reader's position (its messages name
// "ListenerEndpointDocument").
DocumentResult<EndpointDocument> deserialize_listener_endpoint_document(TextReader& reader);

// Compact JSON: {"endpoints":[{"address":..,"port":..},...]} and
// {"serverId":..}.
std::string write_listener_document(const ListenerDocument& document);
std::string write_identity_document(const IdentityDocument& document);

}  // namespace brellix::settings

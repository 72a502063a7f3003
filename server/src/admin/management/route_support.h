// What the management routes' handlers share: the optional text of a read
// document, and the acting administrator with the document.
// Pure helpers; safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "admin/documents/reader.h"
#include "admin/http/message.h"
#include "admin/management/management_routes.h"

namespace brellix::admin {

// The key tables of the routes' documents are written with these.
using documents::FieldKind;
using documents::FieldSpec;
using documents::Presence;

// The text at `index`, or none for an absent or null field.
std::optional<std::string> optional_text(const documents::ReadDocument& document, std::size_t index);

// The acting administrator (401 without one), then the JSON body (the
// reader's rejection), in that order.
struct ActedRequest {
  std::string actor;
  documents::ReadDocument document;
};
std::expected<ActedRequest, http::Response> read_acted_request(const http::Request& request,
                                                               const documents::DocumentSpec& spec);

}  // namespace brellix::admin

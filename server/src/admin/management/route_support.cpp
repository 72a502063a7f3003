#include "admin/management/route_support.h"

#include "admin/errors.h"
#include "admin/users/user_routes.h"

namespace brellix::admin {

std::optional<std::string> optional_text(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* text = std::get_if<std::string>(&document[index])) return *text;
  return std::nullopt;
}

std::expected<ActedRequest, http::Response> read_acted_request(const http::Request& request,
                                                               const documents::DocumentSpec& spec) {
  auto actor = request_actor(request);
  if (!actor) return std::unexpected(bare_response(401));
  auto document = documents::read_json_document(request.headers, request.body, spec);
  if (!document) return std::unexpected(document.error().answer());
  return ActedRequest{std::move(*actor), std::move(*document)};
}

}  // namespace brellix::admin

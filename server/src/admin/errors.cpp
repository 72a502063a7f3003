#include "admin/errors.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "protocol/text_payload.h"
#include "session/notices.h"
#include "settings/json_text.h"
#include "support/unicode.h"

namespace brellix::admin {

http::Response json_response(unsigned status, std::string body) {
  return http::text_response(status, "application/json", std::move(body));
}

http::Response bare_response(unsigned status) {
  http::Response response;
  response.status = status;
  return response;
}

http::Response error_response(unsigned status, std::string_view code) {
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("error");
  writer.string_value(code);
  writer.end_object();
  return json_response(status, writer.take());
}

http::Response not_found_response() { return error_response(404, "not_found"); }
http::Response admin_authentication_required_response() { return error_response(401, "admin_authentication_required"); }
http::Response admin_authentication_unavailable_response() {
  return error_response(503, "admin_authentication_unavailable");
}
http::Response admin_forbidden_response() { return error_response(403, "admin_request_forbidden"); }

std::optional<std::uint64_t> parse_if_match_revision(const http::Headers& headers) {
  auto value = headers.get("If-Match");
  if (!value || !http::is_visible_header_text(*value)) return std::nullopt;
  std::string_view text = *value;
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t revision = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), revision);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return revision;
}

std::string etag_value(std::uint64_t revision) { return "\"" + std::to_string(revision) + "\""; }

std::optional<http::Response> payload_too_large_response(bool limit_on, std::uint64_t size, std::uint64_t limit) {
  if (!limit_on || size <= limit) return std::nullopt;
  // Keys in ascending order.
  settings::JsonTextWriter writer;
  writer.begin_object();
  writer.key("error");
  writer.string_value("payload_too_large");
  writer.key("limit");
  writer.unsigned_value(limit);
  writer.key("size");
  writer.unsigned_value(size);
  writer.end_object();
  return json_response(400, writer.take());
}

std::uint64_t measure_text_payload_bytes(std::string_view prefix, std::string_view text) {
  const std::string payload = session::notice_message_payload(prefix, text);
  const auto cp932 = protocol::encode_text(payload, protocol::Encoding::Cp932);
  const std::uint64_t utf8 = payload.size();
  return cp932 ? std::max<std::uint64_t>(utf8, cp932->size()) : utf8;
}

std::optional<std::uint64_t> measure_consent_notice_bytes(bool enabled, std::string_view body,
                                                          std::string_view accept_phrase, std::string_view prefix) {
  const std::string text = session::fill_phrase_placeholder(body, accept_phrase);
  if (!enabled || support::trim_white_space(text).empty()) return std::nullopt;
  return measure_text_payload_bytes(prefix, text);
}

}  // namespace brellix::admin

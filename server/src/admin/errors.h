// How every administration handler answers: a JSON body with an HTTP
// status, a failure as {"error": code}, plus the revision that revisioned
// documents carry in ETag and take back in If-Match, and the answer to a
// text that is over the client payload limit.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/http/message.h"

namespace brellix::admin {

// The body as given, with the JSON content type; the one way a handler
// answers with JSON.
http::Response json_response(unsigned status, std::string body);

// The status alone: no body, no content type.
http::Response bare_response(unsigned status);

// {"error": code}, compact, with the JSON content type.
http::Response error_response(unsigned status, std::string_view code);

http::Response not_found_response();                          // 404 not_found
http::Response admin_authentication_required_response();      // 401
http::Response admin_authentication_unavailable_response();   // 503
http::Response admin_forbidden_response();                    // 403 admin_request_forbidden

// The revision an If-Match header names: quotes stripped at both ends, an
// optional "+", then decimal digits that fit 64 bits. None when the header
// is absent or malformed; the two are not told apart.
std::optional<std::uint64_t> parse_if_match_revision(const http::Headers& headers);

// The ETag value of a revision: the decimal number between double quotes.
std::string etag_value(std::uint64_t revision);

// 400 {"error":"payload_too_large","limit":limit,"size":size} when the limit
// is on and the size is over it; none otherwise.
std::optional<http::Response> payload_too_large_response(bool limit_on, std::uint64_t size, std::uint64_t limit);

// The bytes a text sent to OpenNap clients takes: "prefix text" with every
// line end made CR LF, the larger of its CP932 and its UTF-8 form (UTF-8
// alone when CP932 cannot carry it).
std::uint64_t measure_text_payload_bytes(std::string_view prefix, std::string_view text);

// The consent notice's size, with "{phrase}" filled in; none when consent is
// off or the text is blank.
std::optional<std::uint64_t> measure_consent_notice_bytes(bool enabled, std::string_view body,
                                                          std::string_view accept_phrase, std::string_view prefix);

}  // namespace brellix::admin

// Small text helpers of the observability writers: cutting a text to a byte
// limit at a character boundary, and the redaction rule applied to operation
// events and audit details before they are serialised. Pure functions, safe
// from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace brellix::observability {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Copies at most `max_bytes` bytes of `text`, never ending inside a UTF-8
// sequence.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// The same cut to 256 bytes.
std::string truncate_text_256(std::string_view text);

// A key is sensitive when, lower-cased (ASCII) and without '_', '-' and ' ',
// it is one of password, secret, authorization, cookie, token, apikey,
// linksecret, path, search, or ends with password, secret or token.
bool is_sensitive_key(std::string_view key);

// A sensitive value becomes "[REDACTED]"; objects are walked member by member
// with the key rule, arrays element by element.
nlohmann::json redact_json_value(const nlohmann::json& value, bool sensitive);

}  // namespace brellix::observability

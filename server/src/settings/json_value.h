// Reading settings documents from an already parsed JSON value
// (nlohmann::json): the {found} words of a value and the small inspections
// that the document readers' templates need, so that only .cpp files include
// the JSON library itself. An object's entries are visited in ascending byte
// order of their keys; a parsed object holds each key once.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/json_text.h"

namespace brellix::settings {

using JsonValue = nlohmann::json;

// A failure read from a parsed value: the message only, no position.
DocumentError value_error(std::string message);

// "null", "boolean `true`", "integer `-5`", "floating point `1.0`",
// "string \"abc\"", "sequence" or "map".
std::string describe_found(const JsonValue& value);
// "invalid type: {found}, expected {expected}".
DocumentError value_invalid_type(const JsonValue& value, std::string_view expected);

bool value_is_null(const JsonValue& value);
bool value_is_array(const JsonValue& value);
// Elements of a list, in order.
std::size_t value_array_size(const JsonValue& value);
const JsonValue& value_array_at(const JsonValue& value, std::size_t index);

}  // namespace brellix::settings

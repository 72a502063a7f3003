#include "settings/json_value.h"

#include <nlohmann/json.hpp>

namespace brellix::settings {

DocumentError value_error(std::string message) { return DocumentError{std::move(message), 0, 0, {}}; }

std::string describe_found(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::null:
      return "null";
    case JsonValue::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case JsonValue::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case JsonValue::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case JsonValue::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case JsonValue::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return "sequence";
    case JsonValue::value_t::object:
    case JsonValue::value_t::binary:
    case JsonValue::value_t::discarded:
      break;
  }
  return "map";
}

DocumentError value_invalid_type(const JsonValue& value, std::string_view expected) {
  std::string message = "invalid type: " + describe_found(value) + ", expected ";
  message.append(expected);
  return value_error(std::move(message));
}

bool value_is_null(const JsonValue& value) { return value.is_null(); }
bool value_is_array(const JsonValue& value) { return value.is_array(); }
std::size_t value_array_size(const JsonValue& value) { return value.size(); }
const JsonValue& value_array_at(const JsonValue& value, std::size_t index) { return value[index]; }

}  // namespace brellix::settings

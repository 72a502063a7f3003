#include "settings/settings_enums_reader.h"

#include <nlohmann/json.hpp>

namespace brellix::settings {

DocumentResult<CommonPasswordMode> read_common_password_mode_word(TextReader& reader) {
  return read_enum_word_text<CommonPasswordMode>(reader);
}

DocumentResult<CommonPasswordMode> read_common_password_mode_word_value(const JsonValue& value) {
  if (!value.is_string()) return std::unexpected(value_invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  if (auto mode = match_word<CommonPasswordMode>(text)) return *mode;
  return std::unexpected(value_error(unknown_variant_message<CommonPasswordMode>(text)));
}

}  // namespace brellix::settings

// Reading the settings enumerations on their own, at the place of one value:
// from JSON text (the word as a string, or a one-entry object of the word and
// null) and from a parsed value. The common-password mode is read as a plain
// string only. Pure functions; safe from any thread.
#pragma once

#include "settings/document_reader.h"
#include "settings/settings_enums.h"

namespace brellix::settings {

// The word alone, a JSON string: "invalid type: {found}, expected variant
// identifier" for anything else, "unknown variant" for another word.
template <SettingsEnum E>
DocumentResult<E> read_enum_word_text(TextReader& reader) {
  auto v = read_word_text(reader, EnumWords<E>::kWords);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<E>(*v);
}

// The word, or an object whose one entry is the word with the value null.
template <SettingsEnum E>
DocumentResult<E> deserialize_enum_text(TextReader& reader) {
  auto v = read_enumeration_text(reader, EnumWords<E>::kWords);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<E>(*v);
}

// The same two forms in a parsed value ("string or map" for other kinds).
template <SettingsEnum E>
DocumentResult<E> read_enum_value(const JsonValue& value) {
  auto v = read_enumeration_value(value, EnumWords<E>::kWords);
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<E>(*v);
}

// The tag `mode` of the common entrance password document: a JSON string only.
DocumentResult<CommonPasswordMode> read_common_password_mode_word(TextReader& reader);
DocumentResult<CommonPasswordMode> read_common_password_mode_word_value(const JsonValue& value);

}  // namespace brellix::settings

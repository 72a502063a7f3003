// The values of a read settings-page document, by field index, and the
// members of the pages' answers beyond the frame's. The reader has already
// checked each value's kind: an accessor never meets another one.
// Pure functions; safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/documents/reader.h"
#include "settings/json_text.h"
#include "settings/settings_enums.h"

namespace brellix::admin {

inline bool bool_field(const documents::ReadDocument& document, std::size_t index) {
  return std::get<bool>(document[index]);
}
inline const std::string& text_field(const documents::ReadDocument& document, std::size_t index) {
  return std::get<std::string>(document[index]);
}
inline std::uint64_t number_field(const documents::ReadDocument& document, std::size_t index) {
  return std::get<std::uint64_t>(document[index]);
}
inline const std::vector<std::string>& texts_field(const documents::ReadDocument& document, std::size_t index) {
  return std::get<std::vector<std::string>>(document[index]);
}
// None for a key not given (absent, or null where null reads).
inline std::optional<std::uint64_t> given_number_field(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* number = std::get_if<std::uint64_t>(&document[index])) return *number;
  return std::nullopt;
}
inline std::optional<bool> given_bool_field(const documents::ReadDocument& document, std::size_t index) {
  if (const auto* value = std::get_if<bool>(&document[index])) return *value;
  return std::nullopt;
}
// A Word field's value; `absent` for a defaulted word not given.
template <settings::SettingsEnum E>
E word_field(const documents::ReadDocument& document, std::size_t index, E absent = E{}) {
  const auto code = given_number_field(document, index);
  return code ? static_cast<E>(*code) : absent;
}
// The elements a List field appended; none for an empty array.
template <class T>
std::vector<T> list_field(const documents::ReadDocument& document, std::size_t index) {
  const auto* list = std::get_if<documents::ElementList>(&document[index]);
  if (list == nullptr || !list->items.has_value()) return {};
  return std::any_cast<const std::vector<T>&>(list->items);
}

// A List field's element reader over a settings document reader.
template <class T>
bool equal_element_lists(const std::any& left, const std::any& right) {
  return std::any_cast<const std::vector<T>&>(left) == std::any_cast<const std::vector<T>&>(right);
}

template <class T, settings::DocumentResult<T> (*Read)(settings::TextReader&)>
settings::Status append_element(settings::TextReader& reader, documents::ElementList& list) {
  auto element = Read(reader);
  if (!element) return std::unexpected(std::move(element).error());
  if (!list.items.has_value()) {
    list.items = std::vector<T>{};
    list.equal = &equal_element_lists<T>;
  }
  std::any_cast<std::vector<T>&>(list.items).push_back(std::move(*element));
  return {};
}

// One port-sized list element: a JSON integer from 0 to 65535 (a check of
// its own, such as refusing 0, is the route's).
inline settings::DocumentResult<std::uint16_t> read_u16_element(settings::TextReader& reader) {
  const int c = reader.peek_token();
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(reader.invalid_type_next("u16"));
  auto number = reader.read_number();
  if (!number) return std::unexpected(std::move(number).error());
  if (number->kind == settings::JsonNumber::Kind::Float) {
    return std::unexpected(
        reader.error_at_last("invalid type: " + settings::describe_number(*number) + ", expected u16"));
  }
  if (number->kind == settings::JsonNumber::Kind::Negative || number->unsigned_value > 65535) {
    return std::unexpected(
        reader.error_at_last("invalid value: " + settings::describe_number(*number) + ", expected u16"));
  }
  return static_cast<std::uint16_t>(number->unsigned_value);
}

template <settings::SettingsEnum E>
void write_word_member(settings::JsonTextWriter& writer, std::string_view key, E value) {
  writer.key(key);
  writer.string_value(settings::word(value));
}
// The number, or null when unset.
inline void write_optional_member(settings::JsonTextWriter& writer, std::string_view key,
                                  std::optional<std::uint64_t> value) {
  writer.key(key);
  if (value) {
    writer.unsigned_value(*value);
  } else {
    writer.null_value();
  }
}
inline void write_texts_member(settings::JsonTextWriter& writer, std::string_view key,
                               const std::vector<std::string>& texts) {
  writer.key(key);
  writer.begin_array();
  for (const auto& text : texts) writer.string_value(text);
  writer.end_array();
}

}  // namespace brellix::admin

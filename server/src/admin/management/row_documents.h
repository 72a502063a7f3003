// How the list rows of the management pages are written: JSON objects with
// their keys in the order written, invalid UTF-8 replaced, not refused.
// Brings in nlohmann/json: for the sources that write rows, not for headers.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace brellix::admin {

using RowJson = nlohmann::ordered_json;

inline std::string dump_row(const RowJson& document) {
  return document.dump(-1, ' ', false, RowJson::error_handler_t::replace);
}

inline RowJson text_or_null(const std::optional<std::string>& text) {
  return text ? RowJson(*text) : RowJson(nullptr);
}

}  // namespace brellix::admin

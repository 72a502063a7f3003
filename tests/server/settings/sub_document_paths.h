// Runs a JSON fixture through both reading paths of one settings document and
// reports each outcome as text ("ok", or the failure as a caller sees it), so
// that one table of cases covers the text reader and the parsed-value reader.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/document_reader.h"

namespace brellix::settings::testing {

struct DocumentPaths {
  std::function<std::string(std::string_view)> text;   // whole text, with position
  std::function<std::string(std::string_view)> value;  // parsed first; no position
};

template <class R>
std::string outcome_of(const DocumentResult<R>& result) {
  return result ? std::string("ok") : describe(result.error());
}

template <class R>
DocumentPaths paths_of(DocumentResult<R> (*text)(TextReader&), DocumentResult<R> (*value)(const JsonValue&)) {
  return DocumentPaths{
      [text](std::string_view json) { return outcome_of(read_whole_text<R>(json, text)); },
      [value](std::string_view json) { return outcome_of(value(nlohmann::json::parse(json))); },
  };
}

template <class R>
DocumentResult<R> read_text_as(std::string_view json, DocumentResult<R> (*text)(TextReader&)) {
  return read_whole_text<R>(json, text);
}

// A value kind that has no reader of its own (a list, an enumeration word),
// read the way a document holding it reads it: through its codec.
template <class Codec>
DocumentResult<typename Codec::Type> codec_text(TextReader& reader) {
  typename Codec::Type out{};
  if (Status s = Codec::read_text(reader, out); !s) return std::unexpected(std::move(s).error());
  return out;
}
template <class Codec>
DocumentResult<typename Codec::Type> codec_value(const JsonValue& value) {
  typename Codec::Type out{};
  if (Status s = Codec::read_value(value, out); !s) return std::unexpected(std::move(s).error());
  return out;
}
template <class Codec>
DocumentPaths codec_paths() {
  return paths_of(&codec_text<Codec>, &codec_value<Codec>);
}

// A failure case: `value` empty means the same words as `text` without its
// position; "-" means the fixture is not JSON a parser accepts.
struct Case {
  const DocumentPaths* paths;
  std::string_view json;
  std::string text;
  std::string value = {};
};

inline std::string without_position(std::string_view words) {
  const auto at = words.rfind(" at line ");
  return std::string(at == std::string_view::npos ? words : words.substr(0, at));
}

inline void check_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.paths->text(c.json), c.text);
    if (c.value == "-") continue;
    EXPECT_EQ(c.paths->value(c.json), c.value.empty() ? without_position(c.text) : std::string(c.value));
  }
}

}  // namespace brellix::settings::testing

// The one reader of administration request bodies and query strings: a body
// is accepted only as JSON (by its Content-Type), read into a document of a
// fixed, named key table in object or array form, and a failure becomes a
// `RequestRejection` with its fixed status and text. Query strings are read
// into query documents by the same key rules.
// Pure functions over the request's bytes; safe from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/http/message.h"
#include "settings/json_text.h"

namespace brellix::admin::documents {

struct RequestRejection {
  enum class Kind : std::uint8_t { NoJsonContentType, BodyTooLarge, Syntax, Data, Query };
  Kind kind = Kind::Syntax;
  std::string message;  // the composed failure message (Syntax, Data, Query)

  // The plain-text answer: 415, 413, 400, 422 or 400 with the fixed text.
  http::Response answer() const;
};

// TextList: a JSON array of strings (bodies only; a query cannot carry one).
// Ignored: any well-formed JSON value, null included, read and discarded
// (it reads as none; a query skips it).
// Word: an enumeration word of the field's `words` (the string, or an object
// of the word and null); reads as its code, the word's index.
// List: a JSON array whose elements the field's `read_element` reads, each
// failure under the element's index; reads as what the elements appended
// (an empty ElementList for an empty array). Queries carry neither.
// I64: a signed 64-bit JSON integer (reads as std::int64_t).
// Ipv4: a string holding a dotted-decimal IPv4 address, kept as the text.
enum class FieldKind : std::uint8_t { Text, Boolean, U8, U16, U32, U64, TextList, Ignored, Word, List, I64, Ipv4 };
// Required: must be given. Optional: may be null; an absent key reads as
// none, but the array form must still hold the element. Defaulted: an
// absent key or a missing trailing element reads as none (the caller's
// default); null is refused. DefaultedOrNull: the same, null reading as none.
enum class Presence : std::uint8_t { Required, Optional, Defaulted, DefaultedOrNull };

// The elements a List field read, as its element reader keeps them (a
// std::vector of one element type); `equal` compares two such lists of that
// type. Empty for an empty array.
struct ElementList {
  std::any items;
  bool (*equal)(const std::any& left, const std::any& right) = nullptr;
  friend bool operator==(const ElementList& left, const ElementList& right) {
    if (!left.items.has_value() || !right.items.has_value()) {
      return left.items.has_value() == right.items.has_value();
    }
    return left.equal == right.equal && left.equal != nullptr && left.equal(left.items, right.items);
  }
};

// Reads one list element at the reader's position and appends it to `list`.
using ElementReader = settings::Status (*)(settings::TextReader& reader, ElementList& list);

struct FieldSpec {
  std::string_view key;
  FieldKind kind = FieldKind::Text;
  Presence presence = Presence::Required;
  std::span<const std::string_view> words{};  // Word
  ElementReader read_element = nullptr;       // List
  std::size_t fixed_length = 0;               // TextList: exactly this many strings when not 0
};

struct DocumentSpec {
  std::string_view name;  // "AdminLoginRequest"
  std::span<const FieldSpec> fields;
  bool reject_unknown = true;
};

// One value per field, in table order; monostate for none.
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>, ElementList, std::int64_t>;
using ReadDocument = std::vector<FieldValue>;

std::expected<ReadDocument, RequestRejection> read_json_document(const http::Headers& headers, std::string_view body,
                                                                 const DocumentSpec& spec);
// The same reading of a JSON text that comes without headers (a WebSocket
// message); a failure is Syntax or Data.
std::expected<ReadDocument, RequestRejection> read_json_text(std::string_view text, const DocumentSpec& spec);
// A body that a settings document reader of its own reads (a nested
// document): the JSON content type, then `read` at the first value, then
// nothing but white space; failures classed as the key tables' are.
std::expected<void, RequestRejection> read_json_with(const http::Headers& headers, std::string_view body,
                                                     const std::function<settings::Status(settings::TextReader&)>& read);
// `target`: the request target; its query is the text after the first "?".
std::expected<ReadDocument, RequestRejection> read_query_document(std::string_view target, const DocumentSpec& spec);

// Whether a Content-Type value names JSON: application/json or an
// application subtype ending in +json, parameters allowed.
bool is_json_media_type(std::string_view value);

}  // namespace brellix::admin::documents

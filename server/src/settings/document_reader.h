// Settings documents described by one table each: for every field its key,
// its value codec, whether it is required or defaulted and how it is written;
// for the document its name, its key order (with second keys) and whether an
// unknown key is refused or skipped. One table drives the JSON text reader,
// the parsed-value reader and the writer, so the two reading paths share keys,
// defaults and failure words. A default-built record holds the absent-key
// defaults; a required field's initial value is never seen.
//
// Readers are pure functions: no state, no lock, no logging; they stop at the
// first fault and never hand out a partly read record. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "settings/json_text.h"
#include "settings/json_value.h"
#include "settings/settings_enums.h"

namespace brellix::settings {

enum class Presence : std::uint8_t { Required, Defaulted };
enum class UnknownKeys : std::uint8_t { Refuse, Skip };
enum class WriteRule : std::uint8_t {
  Always,        // key and value, always
  Never,         // read only (retired and read-only keys)
  IfValue,       // an optional field, only when it holds a value
  IfNotDefault,  // only when it differs from a default-built record's value
};

struct FieldSpec {
  std::string_view key;  // the field's first key
  Presence presence = Presence::Defaulted;
  WriteRule write_rule = WriteRule::Always;
  Status (*read_text)(TextReader& reader, void* record) = nullptr;
  Status (*read_value)(const JsonValue& value, void* record) = nullptr;
  // Writes "key":value when the rule says so.
  void (*write)(JsonTextWriter& writer, const FieldSpec& field, const void* record) = nullptr;
};

// One key of a document in key order; `field` is its index in field order.
struct KeySpec {
  std::string_view key;
  std::uint8_t field = 0;
};

struct DocumentShape {
  std::string_view name;  // "RuntimeDocument": the words "struct {name}"
  std::span<const FieldSpec> fields;
  // All keys in key order when some field has a second key; empty when each
  // field has exactly its one key, in field order.
  std::span<const KeySpec> keys;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
};

// "unknown field `{key}`, expected {keys}" with every key of the document.
std::string unknown_field_message(std::string_view key, const DocumentShape& shape);
// "invalid length {n}, expected struct {Name} with {m} elements".
std::string invalid_length_message(std::size_t n, const DocumentShape& shape);

// A document at the reader's position, in object or array form (one nesting
// level), into a default-built record.
Status read_document_text(TextReader& reader, const DocumentShape& shape, void* record);
// The same from a parsed value: a list in array form, an object by its sorted
// walk, anything else "invalid type: {found}, expected struct {Name}".
Status read_document_value(const JsonValue& value, const DocumentShape& shape, void* record);
// The object form, compact, fields in field order under their first keys.
void write_document(JsonTextWriter& writer, const DocumentShape& shape, const void* record);

template <class R>
DocumentResult<R> read_document_text_as(TextReader& reader, const DocumentShape& shape) {
  R record{};
  if (Status s = read_document_text(reader, shape, &record); !s) return std::unexpected(std::move(s).error());
  return record;
}

// A whole stored text: the document, then only whitespace.
template <class R>
DocumentResult<R> read_document_from_text(std::string_view text, const DocumentShape& shape) {
  return read_whole_text<R>(text, [&](TextReader& reader) { return read_document_text_as<R>(reader, shape); });
}

template <class R>
DocumentResult<R> read_document_from_value(const JsonValue& value, const DocumentShape& shape) {
  R record{};
  if (Status s = read_document_value(value, shape, &record); !s) return std::unexpected(std::move(s).error());
  return record;
}

template <class R>
std::string write_document_text(const DocumentShape& shape, const R& record) {
  JsonTextWriter writer;
  write_document(writer, shape, &record);
  return writer.take();
}

// --- Enumeration words ------------------------------------------------------

// The word of an enumeration at the reader's position: a JSON string compared
// byte for byte with `words`. Something else than a string fails with
// "invalid type: {found}, expected variant identifier" ("expected value" for
// a byte that cannot start a value); another word with "unknown variant".
DocumentResult<std::uint8_t> read_word_text(TextReader& reader, std::span<const std::string_view> words);
// An enumeration value in JSON text: the word as a string, or a one-entry
// object whose key is the word and whose value is null.
DocumentResult<std::uint8_t> read_enumeration_text(TextReader& reader,
                                                   std::span<const std::string_view> words);
// The same from a parsed value ("string or map").
DocumentResult<std::uint8_t> read_enumeration_value(const JsonValue& value,
                                                    std::span<const std::string_view> words);

// --- Value codecs -----------------------------------------------------------
// A codec reads one value of its Type from text and from a parsed value, and
// writes it. Failure words name the type as the documents' tables do.

struct BoolCodec {
  using Type = bool;
  static Status read_text(TextReader& reader, bool& out);
  static Status read_value(const JsonValue& value, bool& out);
  static void write(JsonTextWriter& writer, bool value) { writer.bool_value(value); }
};

struct TextCodec {
  using Type = std::string;
  static Status read_text(TextReader& reader, std::string& out);
  static Status read_value(const JsonValue& value, std::string& out);
  static void write(JsonTextWriter& writer, const std::string& value) { writer.string_value(value); }
};

// The failure word of an integer type; Usize is an unsigned 64-bit count.
enum class IntegerWord : std::uint8_t { U8, U16, U32, U64, Usize, I64 };
std::string_view integer_word(IntegerWord word);

DocumentResult<std::uint64_t> read_unsigned_text(TextReader& reader, IntegerWord word);
DocumentResult<std::uint64_t> read_unsigned_value(const JsonValue& value, IntegerWord word);
DocumentResult<std::int64_t> read_signed_text(TextReader& reader);
DocumentResult<std::int64_t> read_signed_value(const JsonValue& value);

template <class T, IntegerWord Word>
struct IntegerCodec {
  using Type = T;
  static Status read_text(TextReader& reader, T& out) {
    if constexpr (Word == IntegerWord::I64) {
      auto n = read_signed_text(reader);
      if (!n) return std::unexpected(std::move(n).error());
      out = *n;
    } else {
      auto n = read_unsigned_text(reader, Word);
      if (!n) return std::unexpected(std::move(n).error());
      out = static_cast<T>(*n);
    }
    return {};
  }
  static Status read_value(const JsonValue& value, T& out) {
    if constexpr (Word == IntegerWord::I64) {
      auto n = read_signed_value(value);
      if (!n) return std::unexpected(std::move(n).error());
      out = *n;
    } else {
      auto n = read_unsigned_value(value, Word);
      if (!n) return std::unexpected(std::move(n).error());
      out = static_cast<T>(*n);
    }
    return {};
  }
  static void write(JsonTextWriter& writer, T value) {
    if constexpr (Word == IntegerWord::I64) {
      writer.signed_value(value);
    } else {
      writer.unsigned_value(value);
    }
  }
};

using U8Codec = IntegerCodec<std::uint8_t, IntegerWord::U8>;
using U16Codec = IntegerCodec<std::uint16_t, IntegerWord::U16>;
using U32Codec = IntegerCodec<std::uint32_t, IntegerWord::U32>;
using U64Codec = IntegerCodec<std::uint64_t, IntegerWord::U64>;
using UsizeCodec = IntegerCodec<std::uint64_t, IntegerWord::Usize>;
using I64Codec = IntegerCodec<std::int64_t, IntegerWord::I64>;

// null gives none; anything else is read as the inner type. Written as null
// when none.
template <class Inner>
struct OptionalCodec {
  using Type = std::optional<typename Inner::Type>;
  static Status read_text(TextReader& reader, Type& out) {
    if (reader.peek_token() == 'n') {
      out.reset();
      return reader.read_null();
    }
    return Inner::read_text(reader, out.emplace());
  }
  static Status read_value(const JsonValue& value, Type& out) {
    if (value_is_null(value)) {
      out.reset();
      return {};
    }
    return Inner::read_value(value, out.emplace());
  }
  static void write(JsonTextWriter& writer, const Type& value) {
    if (value) {
      Inner::write(writer, *value);
    } else {
      writer.null_value();
    }
  }
};

// A JSON array of any length, order kept; the list takes one nesting level.
template <class Inner>
struct ListCodec {
  using Type = std::vector<typename Inner::Type>;
  static Status read_text(TextReader& reader, Type& out) {
    out.clear();
    if (reader.peek_token() != '[') return std::unexpected(reader.invalid_type_next("a sequence"));
    if (Status s = reader.enter_container(); !s) return s;
    for (bool first = true;; first = false) {
      bool has_element = false;
      if (Status s = reader.next_element(first, has_element); !s) return s;
      if (!has_element) break;
      if (Status s = Inner::read_text(reader, out.emplace_back()); !s) {
        prefix_index(s.error(), out.size() - 1);
        return s;
      }
    }
    reader.leave_container();
    return {};
  }
  static Status read_value(const JsonValue& value, Type& out) {
    out.clear();
    if (!value_is_array(value)) return std::unexpected(value_invalid_type(value, "a sequence"));
    const std::size_t size = value_array_size(value);
    for (std::size_t i = 0; i < size; ++i) {
      if (Status s = Inner::read_value(value_array_at(value, i), out.emplace_back()); !s) return s;
    }
    return {};
  }
  static void write(JsonTextWriter& writer, const Type& value) {
    writer.begin_array();
    for (const auto& element : value) Inner::write(writer, element);
    writer.end_array();
  }
};

template <SettingsEnum E>
struct EnumCodec {
  using Type = E;
  static Status read_text(TextReader& reader, E& out) {
    auto v = read_enumeration_text(reader, EnumWords<E>::kWords);
    if (!v) return std::unexpected(std::move(v).error());
    out = static_cast<E>(*v);
    return {};
  }
  static Status read_value(const JsonValue& value, E& out) {
    auto v = read_enumeration_value(value, EnumWords<E>::kWords);
    if (!v) return std::unexpected(std::move(v).error());
    out = static_cast<E>(*v);
    return {};
  }
  static void write(JsonTextWriter& writer, E value) { writer.string_value(word(value)); }
};

// A nested document described by its own table.
template <class T, const DocumentShape& Shape>
struct DocumentCodec {
  using Type = T;
  static Status read_text(TextReader& reader, T& out) { return read_document_text(reader, Shape, &out); }
  static Status read_value(const JsonValue& value, T& out) {
    return read_document_value(value, Shape, &out);
  }
  static void write(JsonTextWriter& writer, const T& value) { write_document(writer, Shape, &value); }
};

// A nested document read through the document's own named readers (from
// text at the reader's position, and from a parsed value), so that a
// document holding it and a caller reading it alone take the same path.
// Written by its table.
template <class T, const DocumentShape& Shape, DocumentResult<T> (*FromText)(TextReader&),
          DocumentResult<T> (*FromValue)(const JsonValue&)>
struct NamedDocumentCodec {
  using Type = T;
  static Status read_text(TextReader& reader, T& out) { return take(FromText(reader), out); }
  static Status read_value(const JsonValue& value, T& out) { return take(FromValue(value), out); }
  static void write(JsonTextWriter& writer, const T& value) { write_document(writer, Shape, &value); }

 private:
  static Status take(DocumentResult<T> read, T& out) {
    if (!read) return std::unexpected(std::move(read).error());
    out = std::move(*read);
    return {};
  }
};

// A retired key whose value (any JSON value, any depth, outside the nesting
// budget) is read over; only whether it was given non-null is kept.
struct DiscardedValue {
  bool given = false;
  bool operator==(const DiscardedValue&) const = default;
};

struct DiscardedCodec {
  using Type = DiscardedValue;
  static Status read_text(TextReader& reader, DiscardedValue& out);
  static Status read_value(const JsonValue& value, DiscardedValue& out);
  static void write(JsonTextWriter&, const DiscardedValue&) {}
};

template <class T>
struct DefaultCodecOf;
template <>
struct DefaultCodecOf<bool> { using type = BoolCodec; };
template <>
struct DefaultCodecOf<std::string> { using type = TextCodec; };
template <>
struct DefaultCodecOf<std::uint8_t> { using type = U8Codec; };
template <>
struct DefaultCodecOf<std::uint16_t> { using type = U16Codec; };
template <>
struct DefaultCodecOf<std::uint32_t> { using type = U32Codec; };
template <>
struct DefaultCodecOf<std::uint64_t> { using type = U64Codec; };
template <>
struct DefaultCodecOf<std::int64_t> { using type = I64Codec; };
template <>
struct DefaultCodecOf<DiscardedValue> { using type = DiscardedCodec; };
template <class T>
struct DefaultCodecOf<std::optional<T>> { using type = OptionalCodec<typename DefaultCodecOf<T>::type>; };
template <class T>
struct DefaultCodecOf<std::vector<T>> { using type = ListCodec<typename DefaultCodecOf<T>::type>; };
template <SettingsEnum E>
struct DefaultCodecOf<E> { using type = EnumCodec<E>; };

template <class T>
using DefaultCodec = typename DefaultCodecOf<T>::type;

// --- Field builders ---------------------------------------------------------

namespace detail {

template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

}  // namespace detail

// A field stored in `Member`, read and written with `Codec`:
//   field<&TcpKeepaliveSettings::time_secs>("timeSecs")
//   field<&RuntimeDocument::max_sessions, UsizeCodec>("maxSessions", Presence::Required)
template <auto Member, class Codec = DefaultCodec<typename detail::MemberOf<decltype(Member)>::Type>>
constexpr FieldSpec field(std::string_view key, Presence presence = Presence::Defaulted,
                          WriteRule write_rule = WriteRule::Always) {
  using R = typename detail::MemberOf<decltype(Member)>::Record;
  FieldSpec spec;
  spec.key = key;
  spec.presence = presence;
  spec.write_rule = write_rule;
  spec.read_text = [](TextReader& reader, void* record) -> Status {
    return Codec::read_text(reader, static_cast<R*>(record)->*Member);
  };
  spec.read_value = [](const JsonValue& value, void* record) -> Status {
    return Codec::read_value(value, static_cast<R*>(record)->*Member);
  };
  spec.write = [](JsonTextWriter& writer, const FieldSpec& self, const void* record) {
    const auto& value = static_cast<const R*>(record)->*Member;
    switch (self.write_rule) {
      case WriteRule::Never:
        return;
      case WriteRule::IfValue:
        if constexpr (requires { value.has_value(); }) {
          if (!value.has_value()) return;
        }
        break;
      case WriteRule::IfNotDefault: {
        static const R kDefaults{};
        if (value == kDefaults.*Member) return;
        break;
      }
      case WriteRule::Always:
        break;
    }
    writer.key(self.key);
    Codec::write(writer, value);
  };
  return spec;
}

// A known key whose value is read over and kept nowhere; never written.
constexpr FieldSpec ignored_field(std::string_view key) {
  FieldSpec spec;
  spec.key = key;
  spec.write_rule = WriteRule::Never;
  spec.read_text = [](TextReader& reader, void*) -> Status { return reader.skip_value(); };
  spec.read_value = [](const JsonValue&, void*) -> Status { return {}; };
  spec.write = [](JsonTextWriter&, const FieldSpec&, const void*) {};
  return spec;
}

}  // namespace brellix::settings

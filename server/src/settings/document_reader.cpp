#include "settings/document_reader.h"

#include <bitset>
#include <limits>

#include <nlohmann/json.hpp>

namespace brellix::settings {

namespace {

// Documents have at most this many fields; one bit per field marks "given".
constexpr std::size_t kMaxFields = 128;
using FilledFields = std::bitset<kMaxFields>;

int find_field(const DocumentShape& shape, std::string_view key) {
  if (!shape.keys.empty()) {
    for (const KeySpec& k : shape.keys) {
      if (k.key == key) return k.field;
    }
    return -1;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

std::string struct_words(const DocumentShape& shape) {
  std::string out = "struct ";
  out.append(shape.name);
  return out;
}

std::string duplicate_field_message(const FieldSpec& field) {
  std::string out = "duplicate field `";
  out.append(field.key).append("`");
  return out;
}

std::string missing_field_message(const FieldSpec& field) {
  std::string out = "missing field `";
  out.append(field.key).append("`");
  return out;
}

// The first required field without a value, in field order.
const FieldSpec* first_missing(const DocumentShape& shape, const FilledFields& filled, std::size_t from) {
  for (std::size_t i = from; i < shape.fields.size(); ++i) {
    if (!filled[i] && shape.fields[i].presence == Presence::Required) return &shape.fields[i];
  }
  return nullptr;
}

std::size_t index_of(const DocumentShape& shape, const FieldSpec* field) {
  return static_cast<std::size_t>(field - shape.fields.data());
}

Status read_object_text(TextReader& reader, const DocumentShape& shape, void* record) {
  FilledFields filled;
  std::string key;
  for (bool first = true;; first = false) {
    bool has_member = false;
    if (Status s = reader.next_member(first, has_member, key); !s) return s;
    if (!has_member) break;
    // A failure once the key is read lies under it; the refusal of an unknown
    // key is the object's own and keeps the object's path.
    auto under_key = [&key](DocumentError error) {
      prefix_key(error, key);
      return std::unexpected(std::move(error));
    };
    const int field = find_field(shape, key);
    if (field < 0) {
      if (shape.unknown_keys == UnknownKeys::Refuse) {
        return std::unexpected(reader.error_at_last(unknown_field_message(key, shape)));
      }
      if (Status s = reader.read_colon(); !s) return under_key(std::move(s).error());
      if (Status s = reader.skip_value(); !s) return under_key(std::move(s).error());
      continue;
    }
    const FieldSpec& spec = shape.fields[static_cast<std::size_t>(field)];
    if (filled[static_cast<std::size_t>(field)]) {
      return std::unexpected(reader.error_at_last(duplicate_field_message(spec)));
    }
    if (Status s = reader.read_colon(); !s) return under_key(std::move(s).error());
    if (Status s = spec.read_text(reader, record); !s) return under_key(std::move(s).error());
    filled.set(static_cast<std::size_t>(field));
  }
  if (const FieldSpec* missing = first_missing(shape, filled, 0)) {
    return std::unexpected(reader.error_at_last(missing_field_message(*missing)));
  }
  return {};
}

Status read_array_text(TextReader& reader, const DocumentShape& shape, void* record) {
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    bool has_element = false;
    if (Status s = reader.next_element(i == 0, has_element); !s) return s;
    if (!has_element) {
      // The list ended: the rest take their defaults, up to a required one.
      FilledFields filled;
      for (std::size_t j = 0; j < i; ++j) filled.set(j);
      if (const FieldSpec* missing = first_missing(shape, filled, i)) {
        return std::unexpected(reader.error_at_last(invalid_length_message(index_of(shape, missing), shape)));
      }
      return {};
    }
    if (Status s = shape.fields[i].read_text(reader, record); !s) {
      prefix_index(s.error(), i);
      return s;
    }
  }
  if (count == 0) {
    bool has_element = false;
    if (Status s = reader.next_element(true, has_element); !s) return s;
    if (!has_element) return {};
    return std::unexpected(reader.error_at_next("trailing characters"));
  }
  return reader.end_fixed_list();
}

}  // namespace

std::string unknown_field_message(std::string_view key, const DocumentShape& shape) {
  std::vector<std::string_view> keys;
  if (!shape.keys.empty()) {
    for (const KeySpec& k : shape.keys) keys.push_back(k.key);
  } else {
    for (const FieldSpec& f : shape.fields) keys.push_back(f.key);
  }
  std::string out = "unknown field `";
  out.append(key).append("`, ");
  if (keys.empty()) {
    out.append("there are no fields");
  } else {
    out.append("expected ").append(expected_list(keys));
  }
  return out;
}

std::string invalid_length_message(std::size_t n, const DocumentShape& shape) {
  const std::size_t m = shape.fields.size();
  std::string out = "invalid length " + std::to_string(n) + ", expected struct ";
  out.append(shape.name).append(" with ").append(std::to_string(m));
  out.append(m == 1 ? " element" : " elements");
  return out;
}

Status read_document_text(TextReader& reader, const DocumentShape& shape, void* record) {
  const int c = reader.peek_token();
  if (c != '{' && c != '[') return std::unexpected(reader.invalid_type_next(struct_words(shape)));
  if (Status s = reader.enter_container(); !s) return s;
  Status result = c == '{' ? read_object_text(reader, shape, record) : read_array_text(reader, shape, record);
  reader.leave_container();
  return result;
}

Status read_document_value(const JsonValue& value, const DocumentShape& shape, void* record) {
  if (value.is_array()) {
    const std::size_t size = value.size();
    const std::size_t count = shape.fields.size();
    for (std::size_t i = 0; i < count; ++i) {
      const FieldSpec& spec = shape.fields[i];
      if (i < size) {
        if (Status s = spec.read_value(value[i], record); !s) return s;
      } else if (spec.presence == Presence::Required) {
        return std::unexpected(value_error(invalid_length_message(i, shape)));
      }
    }
    if (size > count) {
      return std::unexpected(
          value_error("invalid length " + std::to_string(size) + ", expected fewer elements in array"));
    }
    return {};
  }
  if (!value.is_object()) return std::unexpected(value_invalid_type(value, struct_words(shape)));
  // A parsed object keeps its keys sorted by byte value: the walk's order.
  FilledFields filled;
  for (const auto& [key, entry] : value.items()) {
    const int field = find_field(shape, key);
    if (field < 0) {
      if (shape.unknown_keys == UnknownKeys::Refuse) {
        return std::unexpected(value_error(unknown_field_message(key, shape)));
      }
      continue;
    }
    const FieldSpec& spec = shape.fields[static_cast<std::size_t>(field)];
    if (filled[static_cast<std::size_t>(field)]) {
      return std::unexpected(value_error(duplicate_field_message(spec)));
    }
    if (Status s = spec.read_value(entry, record); !s) return s;
    filled.set(static_cast<std::size_t>(field));
  }
  if (const FieldSpec* missing = first_missing(shape, filled, 0)) {
    return std::unexpected(value_error(missing_field_message(*missing)));
  }
  return {};
}

void write_document(JsonTextWriter& writer, const DocumentShape& shape, const void* record) {
  writer.begin_object();
  for (const FieldSpec& spec : shape.fields) {
    if (spec.write_rule != WriteRule::Never && spec.write) spec.write(writer, spec, record);
  }
  writer.end_object();
}

// --- Enumeration words ------------------------------------------------------

namespace {

std::optional<std::uint8_t> match(std::string_view text, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

DocumentResult<std::uint8_t> read_word_text(TextReader& reader, std::span<const std::string_view> words) {
  const int c = reader.peek_token();
  if (c == TextReader::kEnd) return std::unexpected(reader.error_eof("EOF while parsing a value"));
  if (c != '"') return std::unexpected(reader.invalid_type_next("variant identifier"));
  std::string text;
  if (Status s = reader.read_string(text); !s) return std::unexpected(std::move(s).error());
  if (auto v = match(text, words)) return *v;
  return std::unexpected(reader.error_at_last(unknown_variant_message(text, words)));
}

DocumentResult<std::uint8_t> read_enumeration_text(TextReader& reader,
                                                   std::span<const std::string_view> words) {
  int c = reader.peek_token();
  if (c == TextReader::kEnd) return std::unexpected(reader.error_eof("EOF while parsing a value"));
  if (c == '"') return read_word_text(reader, words);
  if (c != '{') return std::unexpected(reader.error_at_next("expected value"));
  if (Status s = reader.enter_container(); !s) return std::unexpected(std::move(s).error());
  auto value = read_word_text(reader, words);
  if (!value) return value;
  if (Status s = reader.read_colon(); !s) return std::unexpected(std::move(s).error());
  if (reader.peek_token() != 'n') return std::unexpected(reader.invalid_type_next("unit"));
  if (Status s = reader.read_null(); !s) return std::unexpected(std::move(s).error());
  c = reader.peek_token();
  if (c == TextReader::kEnd) return std::unexpected(reader.error_eof("EOF while parsing an object"));
  if (c != '}') return std::unexpected(reader.error_at_next("expected value"));
  reader.advance();
  reader.leave_container();
  return value;
}

DocumentResult<std::uint8_t> read_enumeration_value(const JsonValue& value,
                                                    std::span<const std::string_view> words) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto v = match(text, words)) return *v;
    return std::unexpected(value_error(unknown_variant_message(text, words)));
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(value_error("invalid value: map, expected map with a single key"));
    }
    const auto entry = value.items().begin();
    auto v = match(entry.key(), words);
    if (!v) return std::unexpected(value_error(unknown_variant_message(entry.key(), words)));
    if (!entry.value().is_null()) return std::unexpected(value_invalid_type(entry.value(), "unit"));
    return *v;
  }
  return std::unexpected(value_invalid_type(value, "string or map"));
}

// --- Codecs -----------------------------------------------------------------

Status BoolCodec::read_text(TextReader& reader, bool& out) {
  const int c = reader.peek_token();
  if (c != 't' && c != 'f') return std::unexpected(reader.invalid_type_next("a boolean"));
  auto b = reader.read_bool();
  if (!b) return std::unexpected(std::move(b).error());
  out = *b;
  return {};
}

Status BoolCodec::read_value(const JsonValue& value, bool& out) {
  if (!value.is_boolean()) return std::unexpected(value_invalid_type(value, "a boolean"));
  out = value.get<bool>();
  return {};
}

Status TextCodec::read_text(TextReader& reader, std::string& out) {
  if (reader.peek_token() != '"') return std::unexpected(reader.invalid_type_next("a string"));
  return reader.read_string(out);
}

Status TextCodec::read_value(const JsonValue& value, std::string& out) {
  if (!value.is_string()) return std::unexpected(value_invalid_type(value, "a string"));
  out = value.get_ref<const std::string&>();
  return {};
}

std::string_view integer_word(IntegerWord word) {
  switch (word) {
    case IntegerWord::U8: return "u8";
    case IntegerWord::U16: return "u16";
    case IntegerWord::U32: return "u32";
    case IntegerWord::U64: return "u64";
    case IntegerWord::Usize: return "usize";
    case IntegerWord::I64: break;
  }
  return "i64";
}

namespace {

std::uint64_t max_of(IntegerWord word) {
  switch (word) {
    case IntegerWord::U8: return std::numeric_limits<std::uint8_t>::max();
    case IntegerWord::U16: return std::numeric_limits<std::uint16_t>::max();
    case IntegerWord::U32: return std::numeric_limits<std::uint32_t>::max();
    case IntegerWord::I64: return std::numeric_limits<std::int64_t>::max();
    case IntegerWord::U64:
    case IntegerWord::Usize: break;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

template <class N>
std::string invalid_value_message(N n, IntegerWord word) {
  std::string out = "invalid value: integer `" + std::to_string(n) + "`, expected ";
  out.append(integer_word(word));
  return out;
}

std::string float_type_message(double x, IntegerWord word) {
  std::string out = "invalid type: floating point `" + format_float(x) + "`, expected ";
  out.append(integer_word(word));
  return out;
}

bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

DocumentResult<std::uint64_t> read_unsigned_text(TextReader& reader, IntegerWord word) {
  if (!starts_number(reader.peek_token())) {
    return std::unexpected(reader.invalid_type_next(integer_word(word)));
  }
  auto n = reader.read_number();
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      if (n->unsigned_value > max_of(word)) {
        return std::unexpected(reader.error_at_last(invalid_value_message(n->unsigned_value, word)));
      }
      return n->unsigned_value;
    case JsonNumber::Kind::Negative:
      return std::unexpected(reader.error_at_last(invalid_value_message(n->negative_value, word)));
    case JsonNumber::Kind::Float:
      break;
  }
  return std::unexpected(reader.error_at_last(float_type_message(n->float_value, word)));
}

DocumentResult<std::int64_t> read_signed_text(TextReader& reader) {
  constexpr IntegerWord kWord = IntegerWord::I64;
  if (!starts_number(reader.peek_token())) {
    return std::unexpected(reader.invalid_type_next(integer_word(kWord)));
  }
  auto n = reader.read_number();
  if (!n) return std::unexpected(std::move(n).error());
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      if (n->unsigned_value > max_of(kWord)) {
        return std::unexpected(reader.error_at_last(invalid_value_message(n->unsigned_value, kWord)));
      }
      return static_cast<std::int64_t>(n->unsigned_value);
    case JsonNumber::Kind::Negative:
      return n->negative_value;
    case JsonNumber::Kind::Float:
      break;
  }
  return std::unexpected(reader.error_at_last(float_type_message(n->float_value, kWord)));
}

DocumentResult<std::uint64_t> read_unsigned_value(const JsonValue& value, IntegerWord word) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max_of(word)) return std::unexpected(value_error(invalid_value_message(n, word)));
    return n;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) return std::unexpected(value_error(invalid_value_message(n, word)));
    if (static_cast<std::uint64_t>(n) > max_of(word)) {
      return std::unexpected(value_error(invalid_value_message(n, word)));
    }
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) return std::unexpected(value_error(float_type_message(value.get<double>(), word)));
  return std::unexpected(value_invalid_type(value, integer_word(word)));
}

DocumentResult<std::int64_t> read_signed_value(const JsonValue& value) {
  constexpr IntegerWord kWord = IntegerWord::I64;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max_of(kWord)) return std::unexpected(value_error(invalid_value_message(n, kWord)));
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    return std::unexpected(value_error(float_type_message(value.get<double>(), kWord)));
  }
  return std::unexpected(value_invalid_type(value, integer_word(kWord)));
}

Status DiscardedCodec::read_text(TextReader& reader, DiscardedValue& out) {
  bool was_null = false;
  if (Status s = reader.skip_value(&was_null); !s) return s;
  out.given = !was_null;
  return {};
}

Status DiscardedCodec::read_value(const JsonValue& value, DiscardedValue& out) {
  out.given = !value.is_null();
  return {};
}

}  // namespace brellix::settings

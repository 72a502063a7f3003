#include "admin/documents/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "settings/document_reader.h"
#include "settings/json_text.h"
#include "settings/runtime_document.h"

namespace brellix::admin::documents {
namespace {

using settings::DocumentError;
using settings::TextReader;

struct Failure {
  RequestRejection::Kind kind;
  DocumentError error;
  std::string path;  // the field's path, empty for the document itself
};

std::string kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text:
      return "a string";
    case FieldKind::Boolean:
      return "a boolean";
    case FieldKind::U8:
      return "u8";
    case FieldKind::U16:
      return "u16";
    case FieldKind::U32:
      return "u32";
    case FieldKind::U64:
      return "u64";
    case FieldKind::TextList:
      return "a sequence";
    case FieldKind::Ignored:
      return "any value";
    case FieldKind::Word:
      return "variant identifier";
    case FieldKind::List:
      return "a sequence";
    case FieldKind::I64:
      return "i64";
    case FieldKind::Ipv4:
      return "IPv4 address";
  }
  return "a value";
}

std::uint64_t kind_maximum(FieldKind kind) {
  switch (kind) {
    case FieldKind::U8:
      return 255;
    case FieldKind::U16:
      return 65535;
    case FieldKind::U32:
      return 4294967295u;
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}

std::string expected_keys(const DocumentSpec& spec) {
  std::string text;
  const auto count = spec.fields.size();
  if (count == 0) return "no fields";
  if (count > 2) text = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += count == 2 ? " or " : ", ";
    text += "`" + std::string(spec.fields[i].key) + "`";
  }
  return text;
}

Failure syntax(DocumentError error, std::string path = {}) {
  return Failure{RequestRejection::Kind::Syntax, std::move(error), std::move(path)};
}
Failure data(DocumentError error, std::string path = {}) {
  return Failure{RequestRejection::Kind::Data, std::move(error), std::move(path)};
}

// A failure of a settings reader: fitting the value to its document is a
// data failure, anything the JSON reading itself raised a syntax failure.
Failure classified(DocumentError error, std::string path) {
  constexpr std::array<std::string_view, 8> kDataWords = {
      "invalid type", "invalid value", "invalid length", "missing field",
      "duplicate field", "unknown field", "unknown variant", "invalid IPv4",
  };
  const bool is_data = std::any_of(kDataWords.begin(), kDataWords.end(),
                                   [&error](std::string_view word) { return error.message.starts_with(word); });
  return is_data ? data(std::move(error), std::move(path)) : syntax(std::move(error), std::move(path));
}

std::expected<FieldValue, Failure> read_value(TextReader& reader, const FieldSpec& field, const std::string& path) {
  const int c = reader.peek_token();
  if (c == TextReader::kEnd) return std::unexpected(syntax(reader.error_eof("EOF while parsing a value"), path));
  if ((field.presence == Presence::Optional || field.presence == Presence::DefaultedOrNull) && c == 'n') {
    if (auto null = reader.read_null(); !null) return std::unexpected(syntax(null.error(), path));
    return FieldValue{};
  }
  switch (field.kind) {
    case FieldKind::Ignored:
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(syntax(skipped.error(), path));
      return FieldValue{};
    case FieldKind::Text:
      if (c == '"') {
        std::string text;
        if (auto read = reader.read_string(text); !read) return std::unexpected(syntax(read.error(), path));
        return FieldValue{std::move(text)};
      }
      break;
    case FieldKind::Ipv4:
      if (c == '"') {
        std::string text;
        if (auto read = reader.read_string(text); !read) return std::unexpected(syntax(read.error(), path));
        if (!settings::parse_ipv4_address(text)) {
          return std::unexpected(data(reader.error_at_last("invalid IPv4 address syntax"), path));
        }
        return FieldValue{std::move(text)};
      }
      break;
    case FieldKind::Boolean:
      if (c == 't' || c == 'f') {
        auto value = reader.read_bool();
        if (!value) return std::unexpected(syntax(value.error(), path));
        return FieldValue{*value};
      }
      break;
    case FieldKind::Word: {
      // Only a string or a one-entry object can hold a word: any other value
      // there (a number, a boolean, null, an array) is refused by the JSON
      // reading itself as "expected value", a syntax fault.
      auto code = settings::read_enumeration_text(reader, field.words);
      if (!code) return std::unexpected(classified(std::move(code).error(), path));
      return FieldValue{std::uint64_t{*code}};
    }
    case FieldKind::List:
      if (c == '[') {
        ElementList items;
        if (auto entered = reader.enter_container(); !entered) return std::unexpected(syntax(entered.error(), path));
        for (std::size_t index = 0;; ++index) {
          bool has_element = false;
          if (auto next = reader.next_element(index == 0, has_element); !next) {
            return std::unexpected(syntax(next.error(), path));
          }
          if (!has_element) break;
          if (auto read = field.read_element(reader, items); !read) {
            return std::unexpected(classified(std::move(read).error(), path + "[" + std::to_string(index) + "]"));
          }
        }
        reader.leave_container();
        return FieldValue{std::move(items)};
      }
      break;
    case FieldKind::TextList:
      if (c == '[') {
        std::vector<std::string> items;
        if (auto entered = reader.enter_container(); !entered) return std::unexpected(syntax(entered.error(), path));
        for (bool first = true;; first = false) {
          bool has_element = false;
          if (auto next = reader.next_element(first, has_element); !next) return std::unexpected(syntax(next.error(), path));
          if (!has_element) break;
          const std::string item_path = path + "[" + std::to_string(items.size()) + "]";
          if (reader.peek_token() != '"') return std::unexpected(data(reader.invalid_type_next("a string"), item_path));
          std::string text;
          if (auto read = reader.read_string(text); !read) return std::unexpected(syntax(read.error(), item_path));
          items.push_back(std::move(text));
          // A fixed-length array ends after its last string: a further
          // element is trailing input, not one more value.
          if (field.fixed_length != 0 && items.size() == field.fixed_length) {
            if (auto closed = reader.end_fixed_list(); !closed) return std::unexpected(syntax(closed.error(), path));
            break;
          }
        }
        reader.leave_container();
        if (field.fixed_length != 0 && items.size() != field.fixed_length) {
          return std::unexpected(data(reader.error_at_last("invalid length " + std::to_string(items.size()) +
                                                           ", expected an array of length " +
                                                           std::to_string(field.fixed_length)),
                                      path));
        }
        return FieldValue{std::move(items)};
      }
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto number = reader.read_number();
        if (!number) return std::unexpected(syntax(number.error(), path));
        const std::string wanted = kind_name(field.kind);
        if (number->kind == settings::JsonNumber::Kind::Float) {
          return std::unexpected(data(
              reader.error_at_last("invalid type: " + settings::describe_number(*number) + ", expected " + wanted), path));
        }
        if (field.kind == FieldKind::I64) {
          if (number->kind == settings::JsonNumber::Kind::Negative) return FieldValue{number->negative_value};
          if (number->unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(data(
                reader.error_at_last("invalid value: " + settings::describe_number(*number) + ", expected " + wanted),
                path));
          }
          return FieldValue{static_cast<std::int64_t>(number->unsigned_value)};
        }
        if (number->kind == settings::JsonNumber::Kind::Negative || number->unsigned_value > kind_maximum(field.kind)) {
          return std::unexpected(data(
              reader.error_at_last("invalid value: " + settings::describe_number(*number) + ", expected " + wanted), path));
        }
        return FieldValue{number->unsigned_value};
      }
      break;
  }
  return std::unexpected(data(reader.invalid_type_next(kind_name(field.kind)), path));
}

std::expected<ReadDocument, Failure> read_object(TextReader& reader, const DocumentSpec& spec) {
  ReadDocument values(spec.fields.size());
  std::vector<bool> seen(spec.fields.size(), false);
  if (auto entered = reader.enter_container(); !entered) return std::unexpected(syntax(entered.error()));
  bool first = true;
  while (true) {
    bool has_member = false;
    std::string key;
    if (auto next = reader.next_member(first, has_member, key); !next) return std::unexpected(syntax(next.error()));
    if (!has_member) break;
    first = false;
    // Unknown and repeated keys fail as they are met, before their values.
    const auto found = std::find_if(spec.fields.begin(), spec.fields.end(),
                                    [&key](const FieldSpec& field) { return field.key == key; });
    // A failure of the document itself: its path is that of the document,
    // not of the key, which the message already names.
    if (found == spec.fields.end() && spec.reject_unknown) {
      return std::unexpected(data(reader.error_at_last("unknown field `" + key + "`, expected " + expected_keys(spec))));
    }
    const auto index = static_cast<std::size_t>(found - spec.fields.begin());
    if (found != spec.fields.end() && seen[index]) {
      return std::unexpected(data(reader.error_at_last("duplicate field `" + key + "`")));
    }
    if (auto colon = reader.read_colon(); !colon) return std::unexpected(syntax(colon.error(), key));
    if (found == spec.fields.end()) {
      if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(syntax(skipped.error(), key));
      continue;
    }
    seen[index] = true;
    auto value = read_value(reader, *found, key);
    if (!value) return std::unexpected(std::move(value.error()));
    values[index] = std::move(*value);
  }
  reader.leave_container();
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!seen[i] && spec.fields[i].presence == Presence::Required) {
      return std::unexpected(
          data(reader.error_at_last("missing field `" + std::string(spec.fields[i].key) + "`")));
    }
  }
  return values;
}

std::expected<ReadDocument, Failure> read_array(TextReader& reader, const DocumentSpec& spec) {
  ReadDocument values(spec.fields.size());
  if (auto entered = reader.enter_container(); !entered) return std::unexpected(syntax(entered.error()));
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    bool has_element = false;
    if (auto next = reader.next_element(i == 0, has_element); !next) return std::unexpected(syntax(next.error()));
    if (!has_element) {
      // The list ended: defaulted fields take their default, the first other
      // field is the length the list lacks.
      for (std::size_t missing = i; missing < spec.fields.size(); ++missing) {
        const auto presence = spec.fields[missing].presence;
        if (presence == Presence::Defaulted || presence == Presence::DefaultedOrNull) continue;
        const std::size_t fields = spec.fields.size();
        return std::unexpected(data(reader.error_at_last(
            "invalid length " + std::to_string(missing) + ", expected struct " + std::string(spec.name) + " with " +
            std::to_string(fields) + (fields == 1 ? " element" : " elements"))));
      }
      reader.leave_container();
      return values;
    }
    auto value = read_value(reader, spec.fields[i], "[" + std::to_string(i) + "]");
    if (!value) return std::unexpected(std::move(value.error()));
    values[i] = std::move(*value);
  }
  if (auto end = reader.end_fixed_list(); !end) return std::unexpected(syntax(end.error()));
  reader.leave_container();
  return values;
}

RequestRejection to_rejection(Failure failure) {
  // A settings reader under a field reports the rest of the path below it.
  const std::string path = settings::join_path(failure.path, failure.error.path);
  std::string message = path.empty() ? std::string() : path + ": ";
  message += settings::describe(failure.error);
  return RequestRejection{failure.kind, std::move(message)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

http::Response RequestRejection::answer() const {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  switch (kind) {
    case Kind::NoJsonContentType:
      return http::text_response(415, std::string(kPlain), "Expected request with `Content-Type: application/json`");
    case Kind::BodyTooLarge:
      return http::text_response(413, std::string(kPlain), "Failed to buffer the request body: length limit exceeded");
    case Kind::Syntax:
      return http::text_response(400, std::string(kPlain), "Failed to parse the request body as JSON: " + message);
    case Kind::Data:
      return http::text_response(422, std::string(kPlain),
                                 "Failed to deserialize the JSON body into the target type: " + message);
    case Kind::Query:
      return http::text_response(400, std::string(kPlain), "Failed to deserialize query string: " + message);
  }
  return http::text_response(400, std::string(kPlain), message);
}

bool is_json_media_type(std::string_view value) {
  if (!http::is_visible_header_text(value)) return false;
  std::string lower(value.substr(0, value.find(';')));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  while (!lower.empty() && (lower.back() == ' ' || lower.back() == '\t')) lower.pop_back();
  while (!lower.empty() && (lower.front() == ' ' || lower.front() == '\t')) lower.erase(0, 1);
  if (!lower.starts_with("application/")) return false;
  const std::string subtype = lower.substr(12);
  if (subtype.empty() || subtype.find_first_of(" \t/") != std::string::npos) return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<ReadDocument, RequestRejection> read_json_document(const http::Headers& headers, std::string_view body,
                                                                 const DocumentSpec& spec) {
  const auto type = headers.get("Content-Type");
  if (!type || !is_json_media_type(*type)) return std::unexpected(RequestRejection{RequestRejection::Kind::NoJsonContentType, {}});
  return read_json_text(body, spec);
}

std::expected<ReadDocument, RequestRejection> read_json_text(std::string_view text, const DocumentSpec& spec) {
  TextReader reader(text);
  std::expected<ReadDocument, Failure> read(std::unexpect, syntax(reader.error_eof("EOF while parsing a value")));
  const int c = reader.peek_token();
  if (c == '{') {
    read = read_object(reader, spec);
  } else if (c == '[') {
    read = read_array(reader, spec);
  } else if (c != TextReader::kEnd) {
    auto found = reader.describe_next();
    if (!found) {
      read = std::unexpected(syntax(found.error()));
    } else {
      read = std::unexpected(data(reader.error_at_last("invalid type: " + *found + ", expected struct " +
                                                       std::string(spec.name))));
    }
  }
  if (read) {
    if (auto end = reader.finish(); !end) read = std::unexpected(syntax(end.error()));
  }
  if (!read) return std::unexpected(to_rejection(std::move(read.error())));
  return std::move(*read);
}

std::expected<void, RequestRejection> read_json_with(const http::Headers& headers, std::string_view body,
                                                     const std::function<settings::Status(settings::TextReader&)>& read) {
  const auto type = headers.get("Content-Type");
  if (!type || !is_json_media_type(*type)) return std::unexpected(RequestRejection{RequestRejection::Kind::NoJsonContentType, {}});
  TextReader reader(body);
  if (auto done = read(reader); !done) return std::unexpected(to_rejection(classified(std::move(done).error(), {})));
  if (auto end = reader.finish(); !end) return std::unexpected(to_rejection(syntax(end.error())));
  return {};
}

std::expected<ReadDocument, RequestRejection> read_query_document(std::string_view target, const DocumentSpec& spec) {
  const auto mark = target.find('?');
  std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  ReadDocument values(spec.fields.size());
  std::vector<bool> seen(spec.fields.size(), false);
  auto fail = [](std::string message) {
    return std::unexpected(RequestRejection{RequestRejection::Kind::Query, std::move(message)});
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const std::string key = percent_decode(pair.substr(0, equals));
    const std::string value = equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1));
    const auto found = std::find_if(spec.fields.begin(), spec.fields.end(),
                                    [&key](const FieldSpec& field) { return field.key == key; });
    if (found == spec.fields.end()) continue;
    const auto index = static_cast<std::size_t>(found - spec.fields.begin());
    if (seen[index]) return fail("duplicate field `" + key + "`");
    seen[index] = true;
    if (found->kind == FieldKind::Text) {
      values[index] = value;
      continue;
    }
    if (found->kind == FieldKind::TextList || found->kind == FieldKind::List) {
      return fail(key + ": a list cannot be given in a query");
    }
    if (found->kind == FieldKind::Word) return fail(key + ": no query document carries a word");
    if (found->kind == FieldKind::I64) return fail(key + ": no query document carries a signed number");
    if (found->kind == FieldKind::Ipv4) return fail(key + ": no query document carries an address");
    if (found->kind == FieldKind::Ignored) continue;
    if (found->kind == FieldKind::Boolean) {
      if (value != "true" && value != "false") return fail(key + ": provided string was not `true` or `false`");
      values[index] = value == "true";
      continue;
    }
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (value.empty()) return fail(key + ": cannot parse integer from empty string");
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      return fail(key + ": invalid digit found in string");
    }
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    (void)end;
    if (error != std::errc() || number > kind_maximum(found->kind)) {
      return fail(key + ": number too large to fit in target type");
    }
    values[index] = number;
  }
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (!seen[i] && spec.fields[i].presence == Presence::Required) {
      return fail("missing field `" + std::string(spec.fields[i].key) + "`");
    }
  }
  return values;
}

}  // namespace brellix::admin::documents

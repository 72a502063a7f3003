#include "settings/json_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/unicode.h"

namespace brellix::settings {

std::string describe(const DocumentError& error) {
  if (!error.has_position()) return error.message;
  std::string out = error.message;
  out.append(" at line ").append(std::to_string(error.line));
  out.append(" column ").append(std::to_string(error.column));
  return out;
}

void prefix_key(DocumentError& error, std::string_view key) {
  std::string path = ".";
  path.append(key).append(error.path);
  error.path = std::move(path);
}

void prefix_index(DocumentError& error, std::size_t index) {
  error.path = "[" + std::to_string(index) + "]" + error.path;
}

std::string join_path(std::string_view head, std::string_view tail) {
  if (head.empty() && tail.starts_with('.')) tail.remove_prefix(1);
  std::string out(head);
  out.append(tail);
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<std::size_t>(point - count), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).append(".");
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_number(const JsonNumber& number) {
  switch (number.kind) {
    case JsonNumber::Kind::Unsigned:
      return "integer `" + std::to_string(number.unsigned_value) + "`";
    case JsonNumber::Kind::Negative:
      return "integer `" + std::to_string(number.negative_value) + "`";
    case JsonNumber::Kind::Float:
      break;
  }
  return "floating point `" + format_float(number.float_value) + "`";
}

std::string describe_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// --- TextReader -------------------------------------------------------------

int TextReader::peek_token() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

DocumentError TextReader::error_at_offset(std::string message, std::size_t offset) const {
  // A fault at a byte is placed on that byte. The end of the text is placed
  // where reading stopped: after the last byte, on the line that byte left the
  // reader on, so a text ending in a line feed reports the next line with
  // column 0 (nothing read on it), as an empty text reports line 1 column 0.
  const bool at_end = offset >= text_.size();
  if (at_end) offset = text_.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = offset - line_start + (at_end ? 0 : 1);
  return DocumentError{std::move(message), line, static_cast<std::uint32_t>(column), {}};
}

DocumentError TextReader::error_at_next(std::string message) const {
  return error_at_offset(std::move(message), pos_);
}

DocumentError TextReader::error_at_last(std::string message) const {
  return error_at_offset(std::move(message), pos_ == 0 ? 0 : pos_ - 1);
}

DocumentError TextReader::error_eof(std::string_view what) const {
  return error_at_offset(std::string(what), text_.size());
}

Status TextReader::enter_container() {
  if (--depth_budget_ == 0) {
    ++depth_budget_;
    return std::unexpected(error_at_next("recursion limit exceeded"));
  }
  advance();
  return {};
}

Status TextReader::read_literal(std::string_view literal) {
  for (char expected : literal) {
    const int c = peek();
    if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a value"));
    if (c != static_cast<unsigned char>(expected)) {
      return std::unexpected(error_at_next("expected ident"));
    }
    advance();
  }
  return {};
}

Status TextReader::read_null() { return read_literal("null"); }

std::expected<bool, DocumentError> TextReader::read_bool() {
  const bool value = peek() == 't';
  if (Status s = read_literal(value ? "true" : "false"); !s) return std::unexpected(std::move(s).error());
  return value;
}

namespace {

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Status TextReader::scan_string(std::string* out) {
  advance();  // the opening quote
  auto read_hex4 = [this]() -> std::expected<std::uint32_t, DocumentError> {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = peek();
      if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a string"));
      const int digit = hex_digit(c);
      if (digit < 0) return std::unexpected(error_at_next("invalid escape"));
      value = value * 16 + static_cast<std::uint32_t>(digit);
      advance();
    }
    return value;
  };
  for (;;) {
    const int c = peek();
    if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a string"));
    if (c == '"') {
      advance();
      return {};
    }
    if (c < 0x20) {
      return std::unexpected(
          error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      advance();
      const int e = peek();
      if (e == kEnd) return std::unexpected(error_eof("EOF while parsing a string"));
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return std::unexpected(error_at_next("invalid escape"));
      }
      advance();
      if (plain != 0) {
        if (out) out->push_back(plain);
        continue;
      }
      auto unit = read_hex4();
      if (!unit) return std::unexpected(std::move(unit).error());
      char32_t code_point = *unit;
      if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
      }
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        // The second half must follow at once; the end of the text here still
        // lies inside the string.
        for (const char expected : {'\\', 'u'}) {
          const int next = peek();
          if (next == kEnd) return std::unexpected(error_eof("EOF while parsing a string"));
          if (next != expected) return std::unexpected(error_at_next("unexpected end of hex escape"));
          advance();
        }
        auto low = read_hex4();
        if (!low) return std::unexpected(std::move(low).error());
        if (*low < 0xDC00 || *low > 0xDFFF) {
          return std::unexpected(error_at_last("lone leading surrogate in hex escape"));
        }
        code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      }
      if (out) support::append_utf8(*out, code_point);
      continue;
    }
    if (c < 0x80) {
      if (out) out->push_back(static_cast<char>(c));
      advance();
      continue;
    }
    std::size_t next = pos_;
    if (!support::next_code_point(text_, next)) {
      return std::unexpected(error_at_next("invalid unicode code point"));
    }
    if (out) out->append(text_.substr(pos_, next - pos_));
    pos_ = next;
  }
}

Status TextReader::read_string(std::string& out) {
  out.clear();
  return scan_string(&out);
}

Status TextReader::scan_number(NumberScan& scan) {
  scan.start = pos_;
  scan.negative = peek() == '-';
  if (scan.negative) advance();
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
  auto need_digit = [&]() -> Status {
    const int c = peek();
    if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a value"));
    if (!is_digit(c)) return std::unexpected(error_at_next("invalid number"));
    return {};
  };
  if (Status s = need_digit(); !s) return s;
  scan.int_start = pos_;
  if (peek() == '0') {
    advance();
    if (is_digit(peek())) return std::unexpected(error_at_next("invalid number"));
  } else {
    while (is_digit(peek())) advance();
  }
  scan.int_end = pos_;
  if (peek() == '.') {
    scan.is_float = true;
    advance();
    if (Status s = need_digit(); !s) return s;
    bool frac_nonzero = false;
    while (is_digit(peek())) {
      if (peek() != '0') frac_nonzero = true;
      if (!frac_nonzero) ++scan.frac_leading_zeros;
      advance();
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    scan.is_float = true;
    advance();
    bool exp_negative = false;
    if (peek() == '+' || peek() == '-') {
      exp_negative = peek() == '-';
      advance();
    }
    if (Status s = need_digit(); !s) return s;
    while (is_digit(peek())) {
      if (scan.exponent < 100000) scan.exponent = scan.exponent * 10 + (peek() - '0');
      advance();
    }
    if (exp_negative) scan.exponent = -scan.exponent;
  }
  return {};
}

std::expected<JsonNumber, DocumentError> TextReader::read_number() {
  NumberScan scan;
  if (Status s = scan_number(scan); !s) return std::unexpected(std::move(s).error());
  const bool negative = scan.negative;
  const std::string_view digits = text_.substr(scan.int_start, scan.int_end - scan.int_start);
  JsonNumber number;
  if (!scan.is_float) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    if (ec == std::errc()) {
      if (!negative) {
        number.kind = JsonNumber::Kind::Unsigned;
        number.unsigned_value = magnitude;
        return number;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        number.kind = JsonNumber::Kind::Negative;
        number.negative_value = magnitude == kMinMagnitude
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
        return number;
      }
    }
  }
  number.kind = JsonNumber::Kind::Float;
  const std::string_view whole = text_.substr(scan.start, pos_ - scan.start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Decimal magnitude: digits before the point, or minus the zeros after it.
    const bool int_zero = digits == "0";
    const std::int64_t magnitude =
        scan.exponent + (int_zero ? -static_cast<std::int64_t>(scan.frac_leading_zeros)
                                  : static_cast<std::int64_t>(digits.size()));
    if (magnitude > 0) return std::unexpected(error_at_last("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error_at_last("invalid number"));
  }
  number.float_value = value;
  return number;
}

Status TextReader::next_member(bool first, bool& has_member, std::string& key) {
  int c = peek_token();
  if (c == kEnd) return std::unexpected(error_eof("EOF while parsing an object"));
  if (c == '}') {
    advance();
    has_member = false;
    return {};
  }
  if (!first) {
    if (c != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    advance();
    c = peek_token();
    if (c == kEnd) return std::unexpected(error_eof("EOF while parsing an object"));
    if (c == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  if (c != '"') return std::unexpected(error_at_next("key must be a string"));
  if (Status s = read_string(key); !s) return s;
  has_member = true;
  return {};
}

Status TextReader::read_colon() {
  const int c = peek_token();
  if (c == kEnd) return std::unexpected(error_eof("EOF while parsing an object"));
  if (c != ':') return std::unexpected(error_at_next("expected `:`"));
  advance();
  return {};
}

Status TextReader::next_element(bool first, bool& has_element) {
  int c = peek_token();
  if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a list"));
  if (c == ']') {
    advance();
    has_element = false;
    return {};
  }
  if (!first) {
    if (c != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
    advance();
    c = peek_token();
    if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a value"));
    if (c == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  has_element = true;
  return {};
}

Status TextReader::end_fixed_list() {
  const int c = peek_token();
  if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a list"));
  if (c == ']') {
    advance();
    return {};
  }
  if (c == ',') {
    advance();
    if (peek_token() == ']') return std::unexpected(error_at_next("trailing comma"));
  }
  return std::unexpected(error_at_next("trailing characters"));
}

Status TextReader::skip_value(bool* was_null) {
  // Open containers, innermost last: '{' or '['. Kept on the heap so that a
  // skipped value of any depth costs no stack.
  std::vector<char> open;
  if (was_null) *was_null = false;
  for (;;) {
    // A value starts here.
    int c = peek_token();
    switch (c) {
      case kEnd:
        return std::unexpected(error_eof("EOF while parsing a value"));
      case 'n':
        if (Status s = read_null(); !s) return s;
        if (was_null && open.empty()) *was_null = true;
        break;
      case 't':
      case 'f':
        if (auto b = read_bool(); !b) return std::unexpected(std::move(b).error());
        break;
      case '"':
        if (Status s = scan_string(nullptr); !s) return s;
        break;
      case '[':
        advance();
        open.push_back('[');
        c = peek_token();
        if (c == kEnd) return std::unexpected(error_eof("EOF while parsing a list"));
        if (c != ']') continue;  // its first element
        advance();
        open.pop_back();
        break;
      case '{':
        advance();
        open.push_back('{');
        c = peek_token();
        if (c == '}') {
          advance();
          open.pop_back();
          break;
        }
        if (c == kEnd) return std::unexpected(error_eof("EOF while parsing an object"));
        if (c != '"') return std::unexpected(error_at_next("key must be a string"));
        if (Status s = scan_string(nullptr); !s) return s;
        if (Status s = read_colon(); !s) return s;
        continue;  // its first member's value
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // Any number JSON allows, also one beyond the range of a double.
          NumberScan scan;
          if (Status s = scan_number(scan); !s) return s;
          break;
        }
        return std::unexpected(error_at_next("expected value"));
    }
    // A value ended: close what ends with it, or step to the next value.
    bool next_value = false;
    while (!open.empty() && !next_value) {
      c = peek_token();
      if (open.back() == '[') {
        if (c == ']') {
          advance();
          open.pop_back();
          continue;
        }
        if (Status s = next_element(false, next_value); !s) return s;
      } else {
        if (c == '}') {
          advance();
          open.pop_back();
          continue;
        }
        bool has_member = false;
        std::string ignored_key;
        if (Status s = next_member(false, has_member, ignored_key); !s) return s;
        if (Status s = read_colon(); !s) return s;
        next_value = true;
      }
    }
    if (!next_value) return {};
  }
}

std::expected<std::string, DocumentError> TextReader::describe_next() {
  const int c = peek_token();
  switch (c) {
    case kEnd:
      return std::unexpected(error_eof("EOF while parsing a value"));
    case 'n':
      if (Status s = read_null(); !s) return std::unexpected(std::move(s).error());
      return std::string("null");
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case '"': {
      std::string text;
      if (Status s = read_string(text); !s) return std::unexpected(std::move(s).error());
      return describe_string(text);
    }
    case '[':
      return std::string("sequence");
    case '{':
      return std::string("map");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return std::unexpected(std::move(n).error());
        return describe_number(*n);
      }
      return std::unexpected(error_at_next("expected value"));
  }
}

DocumentError TextReader::invalid_type_next(std::string_view expected) {
  const int c = peek_token();
  const bool container = c == '[' || c == '{';
  auto found = describe_next();
  if (!found) return std::move(found).error();
  std::string message = "invalid type: " + *found + ", expected ";
  message.append(expected);
  return container ? error_at_next(std::move(message)) : error_at_last(std::move(message));
}

Status TextReader::finish() {
  if (peek_token() != kEnd) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

// --- JsonTextWriter ---------------------------------------------------------

void JsonTextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == '1') {
    out_.push_back(',');
  } else {
    open_.back() = '1';
  }
}

void JsonTextWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back('0');
}

void JsonTextWriter::end_object() {
  out_.push_back('}');
  open_.pop_back();
}

void JsonTextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back('0');
}

void JsonTextWriter::end_array() {
  out_.push_back(']');
  open_.pop_back();
}

void JsonTextWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonTextWriter::null_value() {
  before_value();
  out_.append("null");
}

void JsonTextWriter::bool_value(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonTextWriter::unsigned_value(std::uint64_t value) {
  before_value();
  out_.append(std::to_string(value));
}

void JsonTextWriter::signed_value(std::int64_t value) {
  before_value();
  out_.append(std::to_string(value));
}

void JsonTextWriter::string_value(std::string_view value) {
  before_value();
  write_string(value);
}

void JsonTextWriter::write_string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default:
        if (c < 0x20) {
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xf]);
        } else {
          out_.push_back(ch);
        }
    }
  }
  out_.push_back('"');
}

}  // namespace brellix::settings

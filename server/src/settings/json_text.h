// The JSON text reader under every settings document reader: a forward-only
// tokenizer over the stored bytes with the nesting budget, the failure words
// and the " at line L column C" positions that the document readers report.
// It never copies the input and skips values of any depth without recursion.
// One reader belongs to one read on one thread; readers share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brellix::settings {

// A failure of a document reader: the message and, when it was read from JSON
// text, the line and column (both from 1) where reading stopped. A failure
// read from a parsed value has line 0 and no position.
//
// `path` leads from the document the text reader was asked for down to the
// failing value, each segment with its own mark: ".key" for a member (the
// key as written), "[i]" for an element ("[0].port", ".levels[2]"); empty
// for a failure of the document itself. Only the text readers of documents
// and lists fill it, and `describe` leaves it out: a caller that reports the
// path joins it under its own (`join_path`).
struct DocumentError {
  std::string message;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string path;

  bool has_position() const { return line != 0; }
  bool operator==(const DocumentError&) const = default;
};

// "{message}" or "{message} at line {line} column {column}".
std::string describe(const DocumentError& error);

// Puts the member `key` or the element `index` in front of the error's path,
// as the reader of the enclosing object or list hands the failure outwards.
void prefix_key(DocumentError& error, std::string_view key);
void prefix_index(DocumentError& error, std::size_t index);
// A path in text form ("endpoints[1]", empty for none) followed by a path as
// `DocumentError::path` holds it: "endpoints[1].port"; "port" alone when
// `head` is empty.
std::string join_path(std::string_view head, std::string_view tail);

using Status = std::expected<void, DocumentError>;
template <class T>
using DocumentResult = std::expected<T, DocumentError>;

// A JSON number in the form fixed when it was read: a non-negative integer, a
// negative integer, or a floating-point number (a fraction, an exponent, minus
// zero, or an integer beyond the 64-bit ranges).
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// "integer `5`", "integer `-5`" or "floating point `1.5`".
std::string describe_number(const JsonNumber& number);
// The shortest decimal form that reads back to the same double, never with an
// exponent, ".0" added when it has no fraction ("60.0", "1.5", "-0.0").
std::string format_float(double value);
// `string "..."` with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);

class TextReader {
 public:
  static constexpr int kEnd = -1;
  // Levels of nested objects and lists a document may open; the 128th fails.
  static constexpr int kNestingBudget = 128;

  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips space, tab, line feed and carriage return; returns the next byte
  // (0 to 255) without taking it, or kEnd.
  int peek_token();
  int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd; }
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Failures positioned at the next byte (after whitespace has been skipped by
  // the caller) or at the last byte taken.
  DocumentError error_at_next(std::string message) const;
  DocumentError error_at_last(std::string message) const;
  // "EOF while parsing a value" and friends, positioned at the end.
  DocumentError error_eof(std::string_view what) const;

  // At a peeked '{' or '[': takes one nesting level and the bracket, or fails
  // with "recursion limit exceeded".
  Status enter_container();
  void leave_container() { ++depth_budget_; }

  // Literal and scalar readers; each expects the first byte to be next.
  Status read_null();                       // "null"
  std::expected<bool, DocumentError> read_bool();  // "true" or "false"
  Status read_string(std::string& out);     // at '"': decodes escapes, checks UTF-8
  std::expected<JsonNumber, DocumentError> read_number();  // at '-' or a digit

  // After an opening brace: steps to the next member's key or the closing
  // brace (taken). On a key, decodes it into `key`, leaves the reader before
  // the colon and sets `has_member`. `first` tells whether a member came
  // before. Fails with "expected `,` or `}`", "trailing comma", "key must be
  // a string" or "EOF while parsing an object".
  Status next_member(bool first, bool& has_member, std::string& key);
  // Takes the colon after a key ("expected `:`").
  Status read_colon();
  // After an opening bracket: steps to the next element or the closing
  // bracket (taken). Fails with "expected `,` or `]`", "trailing comma" or
  // "EOF while parsing a list".
  Status next_element(bool first, bool& has_element);
  // After the last element a fixed-length list may hold: the closing bracket
  // (taken), else "trailing comma" (a comma then the bracket), "trailing
  // characters" or "EOF while parsing a list".
  Status end_fixed_list();

  // Reads over one complete value of any kind and depth without the nesting
  // budget; sets `was_null` when the value was the literal null.
  Status skip_value(bool* was_null = nullptr);

  // For a value of the wrong kind: returns its {found} words ("null",
  // "boolean `true`", "integer `5`", "string \"a\"", "sequence", "map").
  // Scalars are taken; a '[' or '{' is left in place.
  std::expected<std::string, DocumentError> describe_next();
  // "invalid type: {found}, expected {expected}" for the value that comes next,
  // positioned at its last byte (at the bracket for a list or an object).
  DocumentError invalid_type_next(std::string_view expected);

  // At the end of a whole document: only whitespace may follow, otherwise
  // "trailing characters".
  Status finish();

 private:
  // Where the parts of a number lie, as its grammar was checked.
  struct NumberScan {
    std::size_t start = 0;
    std::size_t int_start = 0;
    std::size_t int_end = 0;
    bool negative = false;
    bool is_float = false;           // a fraction or an exponent
    std::size_t frac_leading_zeros = 0;
    std::int64_t exponent = 0;       // saturates beyond 100000
  };

  Status read_literal(std::string_view literal);
  Status scan_string(std::string* out);
  // Checks the grammar of the number that starts here and steps over it.
  Status scan_number(NumberScan& scan);
  DocumentError error_at_offset(std::string message, std::size_t offset) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_budget_ = kNestingBudget;
};

// Reads a whole text with `read`: the value, then nothing but whitespace.
template <class T, class ReadFn>
DocumentResult<T> read_whole_text(std::string_view text, ReadFn&& read) {
  TextReader reader(text);
  DocumentResult<T> result = read(reader);
  if (!result) return result;
  if (Status end = reader.finish(); !end) return std::unexpected(std::move(end).error());
  return result;
}

// Compact JSON output: no spaces or line breaks; strings escape only the
// quote, the backslash and control characters.
class JsonTextWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member; places the comma.
  void key(std::string_view name);
  void null_value();
  void bool_value(bool value);
  void unsigned_value(std::uint64_t value);
  void signed_value(std::int64_t value);
  void string_value(std::string_view value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_string(std::string_view value);

  std::string out_;
  // One flag per open container: whether it holds an entry yet.
  std::string open_;
  bool after_key_ = false;
};

}  // namespace brellix::settings

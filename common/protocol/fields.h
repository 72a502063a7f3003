// Payload fields: how the server cuts a payload into space-separated fields
// and writes them back.
//
// Field rules (`split_fields`, `locate_field`): fields are separated by one
// space; a space that follows a separator, or starts the payload, belongs to
// the next field, so there is no empty unquoted field and no trailing empty
// field. A double quote at a field start opens a quoted field that runs to
// the next double quote followed by a space or ending the payload; other
// double quotes are ordinary bytes. Writers never escape anything.
//
// The whitespace tokenizers (`split_words`, `first_words`) and
// `parse_word_and_rest` know the five bytes space, TAB, LF, FF and CR, and
// no quotes. These splitters never fail; deciding that a payload is
// malformed is the message parsers' job.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/parse_outcome.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// Byte offsets [start, end) of one field in its payload. The range never
// covers a separating space, nor the quotes of a quoted field.
struct FieldRange {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - start; }
  bool empty() const { return start == end; }
  std::string_view in(std::string_view payload) const {
    return payload.substr(start, end - start);
  }
  SharedBytes in(const SharedBytes& payload) const { return payload.slice(start, end - start); }
  friend bool operator==(const FieldRange&, const FieldRange&) = default;
};

using FieldList = std::vector<FieldRange>;

// Every field of the payload, in order (one pass; only the list allocates).
FieldList split_fields(std::string_view payload);

// The first field, as split_fields would give it, without looking further or
// allocating; nothing when the payload has no field.
std::optional<FieldRange> first_field(std::string_view payload);

// Field k (from 0) and everything after it: the way a message carries a last
// free-text field. A quoted field k that closes the payload comes without its
// quotes; a quoted field k followed by more fields keeps its opening quote.
// Nothing when the payload has no field k. Never allocates.
std::optional<FieldRange> locate_field(std::string_view payload, std::size_t k);

// Whitespace of the tokenizers: space, TAB, LF, FF, CR (not VT).
bool is_field_whitespace(std::uint8_t byte);

// Every maximal run of non-whitespace bytes, each copied.
std::vector<std::string> split_words(std::string_view bytes);
// The first `n` words at most, as views of the input; nothing after the n-th
// word is looked at.
std::vector<std::string_view> first_words(std::string_view bytes, std::size_t n);

// A leading word and the rest of the payload (channel drop and clear).
struct WordAndRest {
  SharedBytes word;  // copied
  SharedBytes rest;  // copied; unquoted when the rest is one quoted text
};
ParseOutcome<WordAndRest> parse_word_and_rest(const Message& message,
                                              std::uint16_t expected_type);

// A target and a text that is always quoted, ready to be written as the last
// field of an outgoing message (channel emote, type 8118).
struct TargetAndQuotedText {
  SharedBytes target;       // view of the payload
  SharedBytes quoted_text;  // new buffer: '"' text '"'; inner quotes not escaped
};
ParseOutcome<TargetAndQuotedText> parse_target_and_quoted_text(const Message& message,
                                                               std::uint16_t expected_type,
                                                               bool text_may_be_empty);

// Field writers for message encoders; each appends exactly the bytes named.
void put_field(ByteBuffer& out, std::string_view text);                    // text ' '
void put_quoted_field(ByteBuffer& out, std::string_view text);             // '"' text '"'
void put_quoted_field_with_space(ByteBuffer& out, std::string_view text);  // '"' text '"' ' '

}  // namespace brellix::protocol

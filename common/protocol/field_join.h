// Joined fields: the payload shape of most server-to-client messages, fields
// written one after another with exactly one space between them, a field
// optionally between double quotes. Nothing is ever escaped. A frame is
// written straight into one buffer of its final size (header and payload),
// so encoding costs one allocation.
//
// Used by the client-message encoders of this library.
// Pure functions, safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// One field of a joined payload: its bytes, and whether it is written between
// double quotes.
struct FieldPart {
  // Implicit on purpose, so that encoders list their fields plainly.
  FieldPart(std::string_view text) : text(text) {}                // NOLINT
  FieldPart(const char* text) : text(text) {}                     // NOLINT
  FieldPart(const std::string& text) : text(text) {}              // NOLINT
  FieldPart(const SharedBytes& bytes) : text(bytes.view()) {}     // NOLINT
  FieldPart(std::string_view text, bool quoted) : text(text), quoted(quoted) {}

  std::string_view text;
  bool quoted = false;
};

// A field written between double quotes.
inline FieldPart quoted(std::string_view text) { return FieldPart(text, true); }

// Whether the text holds a byte above 0x20 (any non-ASCII byte counts): a
// text without one reads as blank.
bool has_visible_byte(std::string_view text);

// Keywords of messages (user modes, friends sub-commands) compare with the
// letters A-Z folded to a-z on both sides; other bytes compare as they are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// A listing field (channel topics of 828, client and server texts of 832,
// software names of 10118): two double quotes when the text is blank, the
// text between double quotes when it contains a space, the text otherwise.
FieldPart list_field(std::string_view text);

// An integer as decimal ASCII without padding (a minus sign when negative);
// lives as long as the object, usable wherever a text is.
class DecimalText {
 public:
  template <std::integral T>
  explicit DecimalText(T value) {
    length_ = static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr -
                                       digits_);
  }
  std::string_view view() const { return {digits_, length_}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose
  operator FieldPart() const { return FieldPart(view()); }  // NOLINT

 private:
  char digits_[24];
  std::size_t length_ = 0;
};

// The payload of the parts joined by single spaces, in one new buffer.
SharedBytes join_fields(std::initializer_list<FieldPart> parts);

// A frame of `message_type` whose payload is the parts joined by single
// spaces. Fails as `encode_frame` does: a maximum above 65,535, or a joined
// payload longer than `max_payload`.
std::expected<SharedBytes, FrameError> encode_joined_frame(std::uint16_t message_type,
                                                           std::initializer_list<FieldPart> parts,
                                                           std::size_t max_payload);

// A frame of the given type with an empty payload (ends of lists, the empty
// answers of types 8 and 9, the password-ok reply).
std::expected<SharedBytes, FrameError> encode_empty_typed_frame(std::uint16_t message_type,
                                                                std::size_t max_payload);

}  // namespace brellix::protocol

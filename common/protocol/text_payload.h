// Text payloads: a server text (UTF-8) turned into payload bytes for one
// recipient, and payload bytes read back as text. A session or link flagged
// for raw text speaks UTF-8; every other one speaks strict CP932. This is the
// one place that encodes a text for a client or a link, and the one place
// that reads a received field back as text.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// The text encoding a session, a link or a stored command speaks.
enum class Encoding : std::uint8_t {
  Cp932,  // strict CP932, the default of every client
  Utf8,   // UTF-8 as given (a "raw text" session or link)
};

// The encoding named by a raw-text (UTF-8) flag.
constexpr Encoding text_encoding(bool utf8) { return utf8 ? Encoding::Utf8 : Encoding::Cp932; }

// Utf8: the bytes copied into a new shared buffer (cannot fail). Cp932: the
// CP932 bytes encoded straight into the buffer, or the encoder's error
// unchanged. One allocation either way.
std::expected<SharedBytes, encoding::Cp932Error> encode_text(std::string_view text, Encoding encoding);

// Whether every byte is ASCII: such bytes are the same text in either
// encoding, so they need no encoding step.
bool is_ascii(std::string_view bytes);

// Payload bytes as text: strict UTF-8 or strict CP932; nothing on invalid
// input.
std::optional<std::string> decode_text(std::string_view bytes, Encoding encoding);

// A server text as one 404 frame in the recipient's encoding; nothing when
// the text cannot be encoded or the frame would be over `max_payload`.
std::optional<SharedBytes> error_text_frame(std::string_view text, Encoding encoding, std::size_t max_payload);

}  // namespace brellix::protocol

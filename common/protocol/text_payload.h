// Text payloads: a server text (UTF-8) turned into payload bytes for one
// recipient, and payload bytes read back as text. A session or link flagged
// for raw text speaks UTF-8; every other one speaks strict CP932.
// Pure functions, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.h"
#include "protocol/shared_bytes.h"

namespace brellix::protocol {

// Raw: the UTF-8 bytes copied into a new shared buffer (cannot fail).
// Otherwise the CP932 bytes, or the encoder's error unchanged.
std::expected<SharedBytes, encoding::Cp932Error> encode_text_payload(std::string_view text,
                                                                     bool raw);

// The CP932 bytes whatever the recipient (server links, user egress).
std::expected<SharedBytes, encoding::Cp932Error> encode_cp932_bytes(std::string_view text);

// Payload bytes as text: strict UTF-8 when `raw`, else strict CP932; nothing
// on invalid input.
std::optional<std::string> decode_payload_text(std::string_view bytes, bool raw);

}  // namespace brellix::protocol

// Link frames: the OpenNap frame in either header byte order, the 8003 wrap
// of messages that speak for a server, the plain 8015 error notice and the
// decoding of received link payloads into texts in the link's text mode.
// Used by the login exchange, the container, the extension rewriting and the
// link sessions. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/fields.h"
#include "protocol/frame.h"

namespace brellix::links {

// How a link turns payload bytes into text and back. Every link is CP932
// once its login completes; UTF-8 copies valid UTF-8 as it is.
enum class LinkTextMode : std::uint8_t { Cp932 = 0, Utf8 = 1 };

// Whether a single message of this type travels wrapped in an 8003 naming
// the server it speaks for (8010, 8011, 8023 to 8027, 8029, 8031, 8032, 214
// and 400).
bool is_wrapped_link_type(std::uint16_t message_type);

// The protocol's frame; with `big_endian` the two header words are
// byte-swapped. The payload is never touched.
std::expected<protocol::SharedBytes, protocol::FrameError> encode_link_frame(
    const protocol::Message& message, std::size_t max_payload, bool big_endian);


// A text as field bytes: valid UTF-8 copied, or CP932 encoded.
std::optional<std::string> encode_link_field(LinkTextMode mode, std::string_view text);
// One field's bytes as text: valid UTF-8 copied, or CP932 decoded.
std::optional<std::string> decode_link_field(LinkTextMode mode, std::string_view bytes);
// Every field in order; nothing when any one does not decode (the fields
// decoded before it are wiped).
std::optional<std::vector<std::string>> decode_fields_to_strings(const protocol::FieldList& fields,
                                                                 std::string_view payload,
                                                                 LinkTextMode mode);
std::optional<std::vector<std::string>> decode_link_fields(LinkTextMode mode,
                                                           std::string_view payload);

// The steps every link message reader starts with: the type is one of
// `types`, then the payload decodes field by field. Nothing otherwise.
std::optional<std::vector<std::string>> read_link_fields(const protocol::Message& message,
                                                         std::initializer_list<std::uint16_t> types,
                                                         LinkTextMode mode);

// A plain 8015: "404" SP code (canonical 0 to 22) SP non-empty text.
struct LinkErrorNotice {
  std::uint8_t code = 0;
  protocol::SharedBytes text;  // a slice of the received payload
  std::uint16_t type = 404;
};
std::optional<LinkErrorNotice> parse_link_error_notice(const protocol::Message& message,
                                                       std::size_t max_payload);

}  // namespace brellix::links

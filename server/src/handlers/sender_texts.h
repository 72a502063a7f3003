// Private messages that the session engine sends in the name of a configured
// sender pseudo-user (the login message, the announcement): the sender's
// name, one blank and the text with its line ends made CR LF, encoded
// strictly for the recipient.
// Plain functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "effects/conversions.h"
#include "encoding/cp932.h"
#include "protocol/shared_bytes.h"

namespace brellix::handlers {

// LF becomes CR LF, a CR without LF becomes CR LF, CR LF stays.
std::string normalise_line_ends(std::string_view text);

// "{sender} {text}" with normalised line ends, in the recipient's encoding.
std::expected<std::string, encoding::Cp932Error> encode_sender_text(std::string_view sender, std::string_view text,
                                                                     bool raw_text);

// A 205 frame; nothing when disabled or the text is blank.
std::expected<std::optional<protocol::SharedBytes>, effects::IdentityFrameError> build_sender_text_frame(
    bool enabled, std::string_view sender, std::string_view text, bool raw_text, std::uint64_t max_payload);

// A 205 frame; nothing when disabled, suppressed or the text is empty (blank
// text still goes out).
std::expected<std::optional<protocol::SharedBytes>, effects::IdentityFrameError>
build_sender_text_frame_unless_suppressed(bool enabled, std::string_view sender, std::string_view text,
                                          bool suppressed, bool raw_text, std::uint64_t max_payload);

}  // namespace brellix::handlers

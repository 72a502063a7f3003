// The private-message notices a session sends after an accepted login (the
// login notice and the consent notice).
// Pure builders: each answers nothing when there is nothing to send, or the
// encoding error when the text cannot be sent to this client.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/cp932.h"
#include "protocol/frame.h"
#include "protocol/shared_bytes.h"
#include "session/context.h"
#include "protocol/text_payload.h"

namespace brellix::session {

enum class NoticeError : std::uint8_t { Encoding, TooLarge };

using NoticeFrame = std::expected<std::optional<protocol::SharedBytes>, NoticeError>;

// The error as event lines name it: "text-encoding" or "payload-too-large".
std::string_view notice_error_text(NoticeError error);

// "sender text" with every line end made CR LF.
std::string notice_message_payload(std::string_view sender, std::string_view text);

// A 205 (private message) from `sender`; nothing when disabled, skipped or
// the text is empty.
NoticeFrame login_notice_frame(bool enabled, std::string_view sender, std::string_view text, bool skip,
                               protocol::Encoding encoding, std::size_t max_payload);

// The consent text with every "{phrase}" replaced by the accept phrase.
std::string fill_phrase_placeholder(std::string_view body, std::string_view accept_phrase);

// A 205 (private message) from `sender` with "{phrase}" replaced; nothing
// when the body is blank.
NoticeFrame consent_notice_frame(std::string_view sender, std::string_view body, std::string_view accept_phrase,
                                 protocol::Encoding encoding, std::size_t max_payload);

}  // namespace brellix::session

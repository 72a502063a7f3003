// The reply frames every execution may send unchanged, built once with the
// executor in the server's protocol language and CP932: the login errors
// (type 0) "Only registered users are allowed to login" and "Invalid user
// name or password", and the 404 errors "Invalid arguments", "invalid speed"
// and "password changed". The text of "Invalid arguments" is kept too, to be
// encoded again for a UTF-8 session. Immutable once built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/shared_bytes.h"
#include "protocol/text_payload.h"
#include "settings/settings_enums.h"

namespace brellix::features {

struct PreparedFrames {
  std::optional<protocol::SharedBytes> only_registered_login;
  std::optional<protocol::SharedBytes> invalid_login;
  std::optional<protocol::SharedBytes> invalid_arguments;
  std::optional<protocol::SharedBytes> invalid_speed;
  std::optional<protocol::SharedBytes> password_changed;
  std::string invalid_arguments_text;
};

PreparedFrames prepare_reply_frames(settings::ProtocolLocale locale, std::uint64_t max_payload);

// "Invalid arguments" for a session: the prepared CP932 frame, or the text
// in UTF-8 for a UTF-8 session.
std::optional<protocol::SharedBytes> invalid_arguments_frame(const PreparedFrames& frames, protocol::Encoding encoding,
                                                             std::uint64_t max_payload);

}  // namespace brellix::features

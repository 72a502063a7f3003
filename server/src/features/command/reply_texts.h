// Text helpers of the query, transfer and server commands: a protocol text
// in the server's language, an error frame (404) for one session, and the reply
// rule of a command's reply route, an online time as the text answers show it, and
// the current Unix time. Internal to the features library; pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/command/execution.h"
#include "session_command/command_executor.h"
#include "protocol/shared_bytes.h"
#include "registry/terminal_egress.h"
#include "session_command/session_command.h"
#include "texts/protocol_text_key.h"

namespace brellix::features {

// The text of the key in the server's protocol language.
std::string protocol_text(const Execution& execution, texts::Key key);

// A frame of the type whose payload is the bytes as given.
std::optional<protocol::SharedBytes> raw_frame(const Execution& execution, std::uint16_t type,
                                               std::string_view payload);

// The reply rule: through the command's reply route when it has one (never
// quiet), else one error frame (404) unless `quiet`. At most one frame.
registry::EncodedFrames route_text(const Execution& execution, const session_command::SessionCommand& command,
                                   bool quiet, std::string_view text);

// The same for a list answer: every line through the route (or 404s).
registry::EncodedFrames route_lines(const Execution& execution, const session_command::SessionCommand& command,
                                    bool quiet, const std::vector<std::string>& lines);

// "permission denied" under the reply rule.
registry::EncodedFrames permission_denied_text(const Execution& execution,
                                               const session_command::SessionCommand& command, bool quiet);

// The current Unix time in seconds (0 when the clock is before the epoch).
std::uint64_t current_unix_time();

// An online time as H:MM:SS, hours taken modulo 24, or M:SS when the whole
// hours are a multiple of 24 (whole days are not shown).
std::string format_online_time(std::uint64_t seconds);

}  // namespace brellix::features

// The server identity's frame fit, as the settings check a server name
// against the greeting frames. (Names are checked by the one account-name
// rule, persistence/account_name_rule.h; the protocol texts the settings use
// come from texts/protocol_text.h.) Plain function, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace brellix::settings {

// Whether the greeting's server identity frames can carry `name` as both
// name and alias within `frame_limit` payload bytes (raw text): no NUL, CR
// or LF, and "anon@" + name, "version: " + the version identifier and
// "server: " + name each fit.
bool server_identity_frames_fit(std::string_view name, std::uint64_t frame_limit);

}  // namespace brellix::settings

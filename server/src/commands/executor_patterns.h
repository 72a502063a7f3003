// Two operations both command executors share: whether any of a list of
// wildcard patterns matches a session, and the first of several error
// texts that can be sent to a session as a login error frame. Pure; safe
// from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace brellix::commands {

// Both sides lower-cased by the Unicode mapping, then compared character by
// character: a pattern "?" takes any one character, an equal character
// matches itself ("*" included), and only then "*" takes any run (the empty
// one included), a mismatch giving the last "*" one more character.
bool pattern_matches(std::string_view pattern, std::string_view text);

// True as soon as a pattern, in list order, matches `first` or else
// `second` (the session's two texts, as the executor picks them).
bool matches_any_pattern(std::span<const std::string> patterns, std::string_view first, std::string_view second);

// The first candidate that encodes (raw UTF-8 or CP932) and fits
// `max_payload` as an error frame of type 0; none when none does.
std::optional<protocol::SharedBytes> first_fitting_error_frame(std::span<const std::string_view> candidates, bool raw,
                                                               std::size_t max_payload);

}  // namespace brellix::commands

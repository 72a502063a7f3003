// Width folding of login-consent answers: the typed answer and the expected
// accept phrase are both folded, then compared byte for byte. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brellix::support {

// Full-width ASCII and the ideographic space become ASCII; half-width
// katakana become full-width, a half-width voiced or semi-voiced mark
// combining with the letter before it where that letter has such a form
// (a mark left over becomes U+309B or U+309C); then surrounding white space
// is trimmed. Bytes that are not valid UTF-8 pass through unchanged.
std::string normalize_consent_text(std::string_view text);

}  // namespace brellix::support

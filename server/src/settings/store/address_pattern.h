// Address patterns (one IP address, or an address, '/' and a prefix length)
// matched against an IP address, and the trimmed-text comparison the SMTP
// settings use. Pure, allocation-free; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "settings/store/ip_address.h"

namespace brellix::settings {

// true: the address falls under the pattern; false: it does not (an address
// of the other family never does); nullopt: the pattern is invalid, which
// every caller counts as no match. The pattern is trimmed of Unicode white
// space at both ends only.
std::optional<bool> match_address_pattern(const IpAddress& address, std::string_view pattern);

// Whether `text`, trimmed at both ends, differs byte for byte from `other`
// (which is not trimmed).
bool trimmed_text_differs(std::string_view text, std::string_view other);

}  // namespace brellix::settings

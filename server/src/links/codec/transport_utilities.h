// Small operations the link connection code and the link writer share:
// link target texts, endpoint checks and joining texts.
// Pure, or working on values their caller holds exclusively.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "links/codec/account_messages.h"

namespace brellix::links {

inline constexpr std::uint16_t kDefaultLinkPort = 8888;
struct LinkTargetText {
  std::string host;  // ASCII letters lower-cased
  bool valid = true;
  std::uint16_t port = kDefaultLinkPort;
  friend bool operator==(const LinkTargetText&, const LinkTargetText&) = default;
};
// The trimmed text, host before the first colon; of the port text at most
// five characters count. An unreadable or empty port is 8888; 65,536 and up
// is not valid.
LinkTargetText parse_link_target_text(std::string_view text);

// A copy of a non-empty text without control characters (below U+0020,
// U+007F to U+009F).
std::optional<std::string> check_endpoint_text(std::string_view text);

// a SP b, or whichever is not empty.
std::string join_with_space(std::string_view a, std::string_view b);

}  // namespace brellix::links

#include "links/codec/transport_utilities.h"

#include <algorithm>
#include <set>

#include "links/codec/link_fields.h"
#include "protocol/link_payloads.h"
#include "support/unicode.h"

namespace brellix::links {

LinkTargetText parse_link_target_text(std::string_view text) {
  text = support::trim_white_space(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return LinkTargetText{lower_ascii_text(text), true, kDefaultLinkPort};
  LinkTargetText target{lower_ascii_text(text.substr(0, colon)), true, kDefaultLinkPort};
  std::string_view port = text.substr(colon + 1);
  // At most five characters, counted as code points.
  std::size_t offset = 0;
  for (int i = 0; i < 5 && offset < port.size(); ++i) {
    if (!support::next_code_point(port, offset)) return target;
  }
  port = port.substr(0, offset);
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return target;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return target;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) {
    target.valid = false;
  } else {
    target.port = static_cast<std::uint16_t>(value);
  }
  return target;
}

std::optional<std::string> check_endpoint_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (std::size_t offset = 0; offset < text.size();) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) return std::nullopt;
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) return std::nullopt;
  }
  return std::string(text);
}

std::string join_with_space(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back(' ');
  joined.append(b);
  return joined;
}

}  // namespace brellix::links

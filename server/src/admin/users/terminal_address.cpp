#include "admin/users/terminal_address.h"

#include <algorithm>

namespace brellix::admin {

std::optional<std::string> terminal_address_text(const registry::PeerAddress& address) {
  const registry::PeerAddress shown = address.canonical();
  if (!shown.is_v6()) return shown.text();
  const bool unspecified =
      std::ranges::all_of(shown.bytes, [](std::uint8_t byte) { return byte == 0; });
  if (unspecified) return std::nullopt;
  return shown.text();
}

}  // namespace brellix::admin

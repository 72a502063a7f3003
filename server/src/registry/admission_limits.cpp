#include <string>

#include "persistence/accounts/ban_masks.h"
#include "registry/registry_impl.h"
#include "support/unicode.h"

namespace brellix::registry {
namespace {

std::u32string folded_code_points(std::string_view text) {
  std::u32string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto code_point = support::next_code_point(text, offset);
    if (!code_point) {
      // A byte that is not UTF-8 stands for itself.
      out.push_back(static_cast<unsigned char>(text[offset]));
      ++offset;
      continue;
    }
    out += support::full_lowercase(*code_point);
  }
  return out;
}

}  // namespace

bool matches_wildcard_pattern(std::string_view text_utf8, std::string_view pattern_utf8) {
  const std::u32string text = folded_code_points(text_utf8);
  const std::u32string pattern = folded_code_points(pattern_utf8);
  return persistence::code_point_wildcard_match(text, pattern);
}

bool source_ip_at_connection_limit(const GuardedState& state, const PeerAddress& address, std::uint64_t limit) {
  const PeerAddress wanted = address.canonical();
  std::uint64_t count = 0;
  for (const auto& [name, list] : state.name_index) {
    for (const auto& entry : list) {
      if (!entry.committed() || entry.state->identity().level >= kLevelModerator) continue;
      if (entry.state->peer_address.canonical() == wanted) ++count;
    }
  }
  return count >= limit;
}

void roll_login_rate_window(LoginRateWindow& window, runtime::SteadyTime now) {
  if (now - window.started >= std::chrono::seconds(60)) {
    window.started = now;
    window.count = 0;
  }
}

}  // namespace brellix::registry

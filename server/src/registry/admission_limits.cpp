#include <string>

#include "persistence/accounts/ban_masks.h"
#include "registry/online_users.h"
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
    if (*code_point < 0x80) {
      // ASCII lower-cases to ASCII; no table to ask.
      const char32_t c = *code_point;
      out.push_back(c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c);
      continue;
    }
    out += support::full_lowercase(*code_point);
  }
  return out;
}

}  // namespace

WildcardPattern::WildcardPattern(std::string_view pattern_utf8) : folded_(folded_code_points(pattern_utf8)) {}

bool WildcardPattern::matches(std::string_view text_utf8) const {
  return persistence::code_point_wildcard_match(folded_code_points(text_utf8), folded_);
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

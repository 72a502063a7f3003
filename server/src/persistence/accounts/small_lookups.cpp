#include "persistence/accounts/small_lookups.h"

#include <chrono>

#include "persistence/consent_store.h"

namespace brellix::persistence {

std::uint8_t current_login_consent_state(const MainDatabase& database, const settings::ConsentDocument& consent,
                                         std::string_view username) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto state = read_login_consent(database, consent, username, seconds < 0 ? 0 : seconds);
  if (!state) return kConsentStateUnreadable;
  return static_cast<std::uint8_t>(*state);
}

bool ascii_case_insensitive_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace brellix::persistence

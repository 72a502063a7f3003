// Two small lookups other subsystems share: a user's login-consent state at
// this moment (255 when it cannot be read), and one entry of an imported
// server's configuration by section and key, ignoring the case of ASCII
// letters. current_login_consent_state opens a connection: call it on the
// blocking pool; find_entry_ignore_case reads an immutable document.
#pragma once

#include <cstdint>
#include <string_view>

#include "persistence/main_database.h"
#include "settings/consent_document.h"

namespace brellix::persistence {

inline constexpr std::uint8_t kConsentStateUnreadable = 255;

// read_login_consent at the current system time; any failure is 255, without
// a log line.
std::uint8_t current_login_consent_state(const MainDatabase& database, const settings::ConsentDocument& consent,
                                         std::string_view username);

// Same length and equal bytes once ASCII letters are folded; other bytes
// must match exactly.
bool ascii_case_insensitive_equal(std::string_view a, std::string_view b);

// The first entry with the key in the first section with the name; a later
// section of the same name is never searched. `Document` has `sections`,
// each with `name` and `entries`, each entry with `key`.
template <typename Document>
auto find_entry_ignore_case(const Document& document, std::string_view section, std::string_view key)
    -> const std::remove_cvref_t<decltype(document.sections.front().entries.front())>* {
  for (const auto& candidate : document.sections) {
    if (!ascii_case_insensitive_equal(candidate.name, section)) continue;
    for (const auto& entry : candidate.entries) {
      if (ascii_case_insensitive_equal(entry.key, key)) return &entry;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace brellix::persistence

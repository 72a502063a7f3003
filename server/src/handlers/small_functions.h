// Small functions that other subsystems call from beside the command
// handlers: the failure class of a legacy variable set, de-duplication of
// lower-cased names in one list-building pass, the count of known entries in
// a parsed configuration file, and the comparison of force-enter settings.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "settings/force_enter.h"
#include "settings/store/settings_error.h"

namespace brellix::handlers {

// 0 the value was refused, 1 the settings changed underneath, 2 any other
// failure.
std::uint8_t legacy_set_failure_class(settings::OpenNapSettingsError error);

// The name when `seen` did not hold it yet (it joins the set); none when it
// did.
std::optional<std::string> keep_unseen_name(std::unordered_set<std::string>& seen, std::string_view name);
// The same, the kept name answered as a JSON string value.
std::optional<std::string> keep_unseen_name_value(std::unordered_set<std::string>& seen, std::string_view name);

struct ConfigSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // key, value
};
struct KnownConfigEntry {
  std::string_view section;
  std::string_view key;
};
// How many known entries the file holds: the first section of the entry's
// name (ASCII case ignored) must hold its key (ASCII case ignored).
std::size_t count_known_config_entries(const std::vector<KnownConfigEntry>& known,
                                       const std::vector<ConfigSection>& file);

// Flags, settle seconds and rules equal; rules in the same order with
// byte-equal channel names and equal level lists.
bool force_enter_settings_equal(const settings::ForceEnterSettings& a, const settings::ForceEnterSettings& b);

// A user of an import as the selection preview sees it.
struct ImportUserLine {
  bool has_credential = false;
  std::uint64_t line = 0;
};
// The line numbers of the selected users without a credential, in
// selection order; every position must lie inside `users`.
std::vector<std::uint64_t> password_reissue_lines(const std::vector<std::size_t>& selected,
                                                  const std::vector<ImportUserLine>& users);

}  // namespace brellix::handlers

// Forced channel entry after login: the document `forceEnter` of the runtime
// settings document and its rules. A default-built ForceEnterSettings is what
// the runtime document takes when `forceEnter` is absent.
// Plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings_enums.h"

namespace brellix::settings {

struct ForceEnterRule {
  std::string channel_name;
  std::vector<ForceEnterLevel> levels;
  bool operator==(const ForceEnterRule&) const = default;
};

struct ForceEnterSettings {
  bool enabled = false;
  bool confinement_enabled = true;
  bool membership_gate_enabled = false;
  bool exclude_from_membership_gate = false;
  std::vector<ForceEnterRule> rules;
  std::uint64_t share_settle_secs = 10;
  bool operator==(const ForceEnterSettings&) const = default;
};

}  // namespace brellix::settings

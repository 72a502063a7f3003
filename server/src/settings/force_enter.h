// Forced channel entry after login: the document `forceEnter` of the runtime
// settings document and its rules. A default-built ForceEnterSettings is what
// the runtime document takes when `forceEnter` is absent. The readers check
// value types only; empty names, empty level lists and repeats are refused
// later by the settings load. Plain data and pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/document_reader.h"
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

// `channelName` and `levels`, both required; unknown keys refused.
extern const DocumentShape kForceEnterRuleShape;
// `membershipGateEnabled` (false) and `shareSettleSecs` (10) may be absent,
// the other four are required; unknown keys refused. `shareSettleSecs` is
// written only when it is not 10.
extern const DocumentShape kForceEnterSettingsShape;

// The documents at the reader's position, or from a parsed value; the
// runtime document's `forceEnter` and each of its rules are read through
// these.
DocumentResult<ForceEnterRule> deserialize_force_enter_rule(TextReader& reader);
DocumentResult<ForceEnterRule> deserialize_force_enter_rule_value(const JsonValue& value);
DocumentResult<ForceEnterSettings> deserialize_force_enter_settings(TextReader& reader);
DocumentResult<ForceEnterSettings> deserialize_force_enter_settings_value(const JsonValue& value);

using ForceEnterRuleCodec = NamedDocumentCodec<ForceEnterRule, kForceEnterRuleShape, &deserialize_force_enter_rule,
                                               &deserialize_force_enter_rule_value>;
using ForceEnterSettingsCodec =
    NamedDocumentCodec<ForceEnterSettings, kForceEnterSettingsShape, &deserialize_force_enter_settings,
                       &deserialize_force_enter_settings_value>;

}  // namespace brellix::settings

#include "settings/force_enter.h"

#include <array>

#include "settings/settings_enums_reader.h"

namespace brellix::settings {

namespace {

constexpr std::array kForceEnterRuleFields{
    field<&ForceEnterRule::channel_name>("channelName", Presence::Required),
    field<&ForceEnterRule::levels>("levels", Presence::Required),
};

constexpr std::array kForceEnterSettingsFields{
    field<&ForceEnterSettings::enabled>("enabled", Presence::Required),
    field<&ForceEnterSettings::confinement_enabled>("confinementEnabled", Presence::Required),
    field<&ForceEnterSettings::membership_gate_enabled>("membershipGateEnabled"),
    field<&ForceEnterSettings::exclude_from_membership_gate>("excludeFromMembershipGate", Presence::Required),
    field<&ForceEnterSettings::rules, ListCodec<ForceEnterRuleCodec>>("rules", Presence::Required),
    field<&ForceEnterSettings::share_settle_secs>("shareSettleSecs", Presence::Defaulted,
                                                  WriteRule::IfNotDefault),
};

}  // namespace

const DocumentShape kForceEnterRuleShape{"ForceEnterRule", kForceEnterRuleFields, {}, UnknownKeys::Refuse};
const DocumentShape kForceEnterSettingsShape{"ForceEnterSettings", kForceEnterSettingsFields, {},
                                             UnknownKeys::Refuse};

DocumentResult<ForceEnterRule> deserialize_force_enter_rule(TextReader& reader) {
  return read_document_text_as<ForceEnterRule>(reader, kForceEnterRuleShape);
}

DocumentResult<ForceEnterRule> deserialize_force_enter_rule_value(const JsonValue& value) {
  return read_document_from_value<ForceEnterRule>(value, kForceEnterRuleShape);
}

DocumentResult<ForceEnterSettings> deserialize_force_enter_settings(TextReader& reader) {
  return read_document_text_as<ForceEnterSettings>(reader, kForceEnterSettingsShape);
}

DocumentResult<ForceEnterSettings> deserialize_force_enter_settings_value(const JsonValue& value) {
  return read_document_from_value<ForceEnterSettings>(value, kForceEnterSettingsShape);
}

}  // namespace brellix::settings

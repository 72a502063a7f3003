#include "settings/client_block.h"

#include <array>

#include "settings/settings_enums_reader.h"

namespace brellix::settings {

namespace {

constexpr std::array kClientBlockRuleFields{
    field<&ClientBlockRule::enabled>("enabled", Presence::Required),
    field<&ClientBlockRule::pattern>("pattern", Presence::Required),
    field<&ClientBlockRule::match_mode>("matchMode", Presence::Required),
    field<&ClientBlockRule::rejection_message>("rejectionMessage", Presence::Required),
    field<&ClientBlockRule::comment>("comment", Presence::Required),
};

constexpr std::array kOperatorNoticeFields{
    field<&StoredOperatorNoticeSettings::wallop_server_bans>("wallopServerBans"),
};

}  // namespace

const DocumentShape kClientBlockRuleShape{"ClientBlockRule", kClientBlockRuleFields, {}, UnknownKeys::Refuse};
const DocumentShape kStoredOperatorNoticeSettingsShape{"StoredOperatorNoticeSettings", kOperatorNoticeFields, {},
                                                       UnknownKeys::Skip};

DocumentResult<ClientBlockRule> deserialize_client_block_rule(TextReader& reader) {
  return read_document_text_as<ClientBlockRule>(reader, kClientBlockRuleShape);
}

DocumentResult<ClientBlockRule> deserialize_client_block_rule_value(const JsonValue& value) {
  return read_document_from_value<ClientBlockRule>(value, kClientBlockRuleShape);
}

void write_client_block_rule(JsonTextWriter& writer, const ClientBlockRule& rule) {
  write_document(writer, kClientBlockRuleShape, &rule);
}

DocumentResult<StoredOperatorNoticeSettings> deserialize_stored_operator_notice_settings(TextReader& reader) {
  return read_document_text_as<StoredOperatorNoticeSettings>(reader, kStoredOperatorNoticeSettingsShape);
}

DocumentResult<StoredOperatorNoticeSettings> read_operator_notice_settings_document(std::string_view text) {
  return read_whole_text<StoredOperatorNoticeSettings>(text, &deserialize_stored_operator_notice_settings);
}

}  // namespace brellix::settings

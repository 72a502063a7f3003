// Client block rules (elements of `clientBlockRules` in the runtime settings
// document) and the operator notice switch (section `operator_notices`).
// The readers check value types only: an enabled rule with an empty pattern
// reads without complaint. Plain data and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/document_reader.h"
#include "settings/settings_enums.h"

namespace brellix::settings {

// One rule of the client block list; every key is required.
struct ClientBlockRule {
  bool enabled = false;
  std::string pattern;
  ClientBlockMatchMode match_mode = ClientBlockMatchMode::Exact;
  std::string rejection_message;  // empty: the standard refusal text
  std::string comment;
  bool operator==(const ClientBlockRule&) const = default;
};

// The document of section `operator_notices`.
struct StoredOperatorNoticeSettings {
  bool wallop_server_bans = true;
  bool operator==(const StoredOperatorNoticeSettings&) const = default;
};

// Every key required, unknown keys refused, written with all five keys.
extern const DocumentShape kClientBlockRuleShape;
// `wallopServerBans` defaults to true; unknown keys are skipped.
extern const DocumentShape kStoredOperatorNoticeSettingsShape;

// One rule at the reader's position, object or array form; the list of
// `clientBlockRules` reads each element through these.
DocumentResult<ClientBlockRule> deserialize_client_block_rule(TextReader& reader);
DocumentResult<ClientBlockRule> deserialize_client_block_rule_value(const JsonValue& value);

using ClientBlockRuleCodec = NamedDocumentCodec<ClientBlockRule, kClientBlockRuleShape, &deserialize_client_block_rule,
                                                &deserialize_client_block_rule_value>;
// The value of `clientBlockRules`: a JSON array of rules, order kept; the first
// failing rule fails the list.
using ClientBlockRuleListCodec = ListCodec<ClientBlockRuleCodec>;

void write_client_block_rule(JsonTextWriter& writer, const ClientBlockRule& rule);

// The operator notice document at the reader's position.
DocumentResult<StoredOperatorNoticeSettings> deserialize_stored_operator_notice_settings(TextReader& reader);
// The whole stored text of section `operator_notices`: the document, then only
// whitespace.
DocumentResult<StoredOperatorNoticeSettings> read_operator_notice_settings_document(std::string_view text);

}  // namespace brellix::settings

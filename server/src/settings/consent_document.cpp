#include "settings/consent_document.h"

#include <array>

namespace brellix::settings {

namespace {

constexpr std::array kConsentFields{
    field<&ConsentDocument::enabled>("enabled"),
    field<&ConsentDocument::body>("body", Presence::Defaulted, WriteRule::IfValue),
    field<&ConsentDocument::accept_phrase>("acceptPhrase", Presence::Defaulted, WriteRule::IfValue),
    // The older list form is read for the settings load and dropped by the
    // next write; the server itself writes `acceptPhrase` only.
    field<&ConsentDocument::accept_phrases>("acceptPhrases", Presence::Defaulted, WriteRule::Never),
    field<&ConsentDocument::chat_block>("chatBlock"),
    field<&ConsentDocument::transfer_block>("transferBlock"),
    field<&ConsentDocument::mistype_ban_enabled>("mistypeBanEnabled"),
    field<&ConsentDocument::mistype_ban_attempts>("mistypeBanAttempts"),
    field<&ConsentDocument::mistype_ban_hours>("mistypeBanHours"),
    field<&ConsentDocument::retention_days>("retentionDays"),
};

}  // namespace

const DocumentShape kConsentDocumentShape{"ConsentDocument", kConsentFields, {}, UnknownKeys::Skip};

DocumentResult<ConsentDocument> deserialize_consent_document(TextReader& reader) {
  return read_document_text_as<ConsentDocument>(reader, kConsentDocumentShape);
}

DocumentResult<ConsentDocument> deserialize_consent_document_value(const JsonValue& value) {
  return read_document_from_value<ConsentDocument>(value, kConsentDocumentShape);
}

}  // namespace brellix::settings

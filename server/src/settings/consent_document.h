// Terms acceptance at login: the document `consent` of the runtime settings
// document. A default-built ConsentDocument is the document read from an empty
// object. The reader keeps texts as written; filling in built-in texts and
// checking ranges belong to the settings load.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/document_reader.h"

namespace brellix::settings {

struct ConsentDocument {
  bool enabled = false;
  std::optional<std::string> body;           // `{phrase}` stands for the accept phrase
  std::optional<std::string> accept_phrase;
  // Older list form of the accept phrase: read, never written.
  std::optional<std::vector<std::string>> accept_phrases;
  bool chat_block = true;
  bool transfer_block = false;
  bool mistype_ban_enabled = true;
  std::uint16_t mistype_ban_attempts = 9;
  std::uint16_t mistype_ban_hours = 24;
  std::uint16_t retention_days = 7;
  bool operator==(const ConsentDocument&) const = default;
};

// Every key may be absent; unknown keys are skipped with their values; null
// means absent for `body`, `acceptPhrase` and `acceptPhrases`. Written in key
// order without absent texts and never with `acceptPhrases`.
extern const DocumentShape kConsentDocumentShape;

// The document at the reader's position, or from a parsed value; the
// runtime document's `consent` is read through these.
DocumentResult<ConsentDocument> deserialize_consent_document(TextReader& reader);
DocumentResult<ConsentDocument> deserialize_consent_document_value(const JsonValue& value);

using ConsentDocumentCodec = NamedDocumentCodec<ConsentDocument, kConsentDocumentShape, &deserialize_consent_document,
                                                &deserialize_consent_document_value>;

}  // namespace brellix::settings

// The conversions that the database migrations apply to the stored runtime
// settings document (section `open_nap_runtime`): from the four-key form to
// the five-key form, from the five-key form to the complete document, the
// removal of the retired WinMX keys, and the ceiling of `maxSessions`. Each
// takes the stored text and returns the text to store, always in the form
// its writer produces; the caller decides what a failure does to its run.
// Pure functions over plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brellix::settings {

enum class RuntimeDocumentMigrationError : std::uint8_t {
  UnreadableDocument,
  NotJson,
  InvalidCommonPasswordHash,
  UnregisteredLevelOutOfRange,
};

// The kind and, when a document reader failed, the reader's own words.
struct RuntimeDocumentMigrationFailure {
  RuntimeDocumentMigrationError kind = RuntimeDocumentMigrationError::UnreadableDocument;
  std::string detail;
};

template <class T>
using RuntimeDocumentMigrationResult = std::expected<T, RuntimeDocumentMigrationFailure>;

// The highest `maxSessions` that a stored document keeps.
inline constexpr std::uint64_t kMaxSessionsCeiling = 65535;

struct MaxSessionsClamp {
  std::string text;               // the document as written again
  bool clamped = false;           // maxSessions was above the ceiling
  std::uint64_t previous = 0;     // maxSessions as it was read
};

// Five-key form: read as the five-key form, else as the four-key form with
// `protocolLocale` "ja-JP"; written in the five-key form.
RuntimeDocumentMigrationResult<std::string> upgrade_runtime_document_protocol_locale(std::string_view text);

// Complete document: a complete document is kept when its common password
// hash passes check_common_password_hash and `unregisteredLevel` is 0 or 1;
// a five-key document is completed with the login-policy values that have no
// default (unregistered logins refused, no common password, unregistered
// level 1, announcements off) and the reserved keys of the built-in role
// labels. Written by the document's writer.
RuntimeDocumentMigrationResult<std::string> upgrade_runtime_document_login_policy(std::string_view text);

// Removes "winmxBlock", "winmxjBlock" and "winmxDetect" from a top-level
// object, then reads the rest as the complete document (object or positional
// form) and writes it.
RuntimeDocumentMigrationResult<std::string> drop_retired_runtime_keys(std::string_view text);

// Bounds `maxSessions` at kMaxSessionsCeiling; the document is written again
// whether or not it changed.
RuntimeDocumentMigrationResult<MaxSessionsClamp> clamp_max_sessions_in_runtime_document(std::string_view text);

// A stored common password hash: "$argon2id$v=19$m=19456,t=2,p=1$" then the
// salt, "$" and a 32-byte hash, salt and hash in unpadded standard base64.
bool check_common_password_hash(std::string_view phc);

}  // namespace brellix::settings

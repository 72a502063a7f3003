// The two older shapes of the runtime settings document that the migrations
// still read: V2 (four keys) and V3 (the same and `protocolLocale`). Every
// key is required and unknown keys are refused, so a V3 text never reads as
// V2. Pure functions over plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "settings/json_text.h"
#include "settings/settings_enums.h"

namespace brellix::settings {

struct LegacyRuntimeDocumentV2 {
  std::string server_fqdn;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  std::uint64_t login_timeout_millis = 0;
  bool operator==(const LegacyRuntimeDocumentV2&) const = default;
};

struct LegacyRuntimeDocumentV3 {
  std::string server_fqdn;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  std::uint64_t login_timeout_millis = 0;
  ProtocolLocale protocol_locale = ProtocolLocale::JaJp;
  bool operator==(const LegacyRuntimeDocumentV3&) const = default;
};

DocumentResult<LegacyRuntimeDocumentV2> read_legacy_runtime_document_v2(std::string_view text);
DocumentResult<LegacyRuntimeDocumentV3> read_legacy_runtime_document_v3(std::string_view text);
// All five keys in order, compact.
std::string write_legacy_runtime_document_v3(const LegacyRuntimeDocumentV3& document);

}  // namespace brellix::settings

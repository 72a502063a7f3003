// Stored runtime settings documents for tests: the smallest document the
// reader accepts (its nine required keys) and that document with members
// added. Plain text, no reader involved.
#pragma once

#include <string>
#include <string_view>

namespace brellix::testing {

inline constexpr std::string_view kRequiredOnlyRuntimeDocument =
    R"({"serverFqdn":"a","maxSessions":100,"maxPayload":8192,"loginTimeoutMillis":30000,)"
    R"("protocolLocale":"ja-JP","allowUnregistered":true,"commonPassword":{"mode":"disabled"},)"
    R"("unregisteredLevel":1,"announcementEnabled":false})";

// The required-only document with `extra` members ("\"key\":value,...") added.
inline std::string runtime_document_with(std::string_view extra) {
  std::string text(kRequiredOnlyRuntimeDocument);
  text.pop_back();
  return text + "," + std::string(extra) + "}";
}

}  // namespace brellix::testing

// The server's version texts: the identifier used in help tables and replies
// ("Brellix-Server 1.1.6 [2026/10/17]") and the start-up banner. Constant for
// a build; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brellix::observability {

inline constexpr std::string_view kProductName = "Brellix Server";
inline constexpr std::string_view kProgramVersion = "1.1.6";
inline constexpr std::string_view kPublisherText = "Brellix project";

// The build date as "yyyy/mm/dd" (UTC), fixed when the build is configured.
std::string build_date_text();

// Product name with spaces replaced by "-", a space, the version, a space and
// the build date in square brackets.
std::string format_server_version_id();

// "Brellix Server 1.1.6 (Brellix project)".
std::string format_version_banner();

}  // namespace brellix::observability

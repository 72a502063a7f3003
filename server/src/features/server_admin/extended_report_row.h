// The row of the extended report as linked servers read it.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brellix::features {

// The seven fields joined by single spaces, in CP932; none (with
// "BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932") when CP932 lacks a
// character.
std::optional<std::string> extended_report_row(const std::vector<std::string>& fields);

}  // namespace brellix::features

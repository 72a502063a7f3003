// The dynamic-DNS service's rule for host names (`hostname_rule` of its domains
// reply), as the service states it; no relation between the values is checked.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "settings/document_reader.h"

namespace brellix::settings {

struct HostnameRule {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string pattern;
  bool no_double_hyphen = false;
  bool operator==(const HostnameRule&) const = default;
};

// The rule at the reader's position, object or array form: every key required,
// snake_case as the service writes them, other keys read over and dropped.
DocumentResult<HostnameRule> deserialize_hostname_rule(TextReader& reader);

}  // namespace brellix::settings

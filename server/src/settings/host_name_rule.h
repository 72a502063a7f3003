// The dynamic-DNS service's rule for host names (`hostname_rule` of its domains
// reply), as the service states it; no relation between the values is checked.
// Plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brellix::settings {

struct HostnameRule {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::string pattern;
  bool no_double_hyphen = false;
  bool operator==(const HostnameRule&) const = default;
};

}  // namespace brellix::settings

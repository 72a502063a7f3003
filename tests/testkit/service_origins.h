// Points the dynamic-DNS service client at a fake service, through the
// server's own test settings BRELLIX_PELLAR_ROOT and BRELLIX_PELLAR_IPV6_ROOT
// (each must begin with "https://"); they hold until set again.
// Call it before any thread of the test reads them: the environment is not
// safe to change while another thread reads it.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace brellix::testing {

inline void use_service_origins(std::string_view root, std::string_view ipv6_root) {
  ::setenv("BRELLIX_PELLAR_ROOT", std::string(root).c_str(), 1);
  ::setenv("BRELLIX_PELLAR_IPV6_ROOT", std::string(ipv6_root).c_str(), 1);
}

}  // namespace brellix::testing

// A self-signed certificate made on the spot for the TLS tests of the
// administration listener and its certificate store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "test_certificates.h"

namespace brellix::features {

struct Throwaway {
  std::string chain;
  std::string key;
};

// A self-signed P-256 certificate for `common_name` valid until `not_after`.
inline Throwaway make_certificate(std::string_view common_name, std::int64_t not_after) {
  auto made = testing::make_self_signed_certificate(common_name, 1'600'000'000, not_after);
  return Throwaway{std::move(made.certificate_pem), std::move(made.key_pem)};
}

}  // namespace brellix::features

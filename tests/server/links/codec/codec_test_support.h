// Small helpers of the link codec tests.
#pragma once

#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace brellix::links::testing_support {

inline protocol::Message msg(std::uint16_t type, std::string_view payload) {
  return protocol::Message{type, protocol::SharedBytes::copy_of(payload)};
}

inline std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace brellix::links::testing_support

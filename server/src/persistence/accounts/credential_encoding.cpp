#include "persistence/accounts/credential_encoding.h"

#include "support/crypto.h"

namespace brellix::persistence {

namespace {

std::string hex_digest(std::string_view data, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  const auto digest = support::md5(data);
  std::string text;
  text.reserve(32);
  for (auto byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 0x0f];
  }
  return text;
}

}  // namespace

std::string slavanap_encode_password(std::string_view password) {
  const std::string h1 = hex_digest(password, false);
  const std::size_t length = static_cast<std::size_t>((static_cast<unsigned char>(h1[0]) ^ 0x0a) % 10) + 15;
  const std::string h2 = hex_digest("pass-" + h1, true);
  const std::string h3 = hex_digest("pass-" + h2.substr(0, length), false);
  std::string encoded = h3.substr(0, length);
  for (char& c : encoded) {
    if (c >= '0' && c <= '9') c = static_cast<char>(c + 55);
  }
  return encoded;
}

}  // namespace brellix::persistence

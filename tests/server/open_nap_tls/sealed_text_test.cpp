#include "open_nap_tls/sealed_text.h"

#include <gtest/gtest.h>

#include <array>

namespace brellix::open_nap_tls {
namespace {

persistence::ApplicationCipher cipher_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return *persistence::new_aes256_gcm_cipher(key);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(SealedText, SealsWithAFreshNonceAndOpensUnderTheSameKeyOnly) {
  auto cipher = cipher_of(7);
  auto first = seal_text(cipher, bytes_of("private key bytes"));
  auto second = seal_text(cipher, bytes_of("private key bytes"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& sealed : {*first, *second}) {
    auto opened = open_sealed_text(cipher, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "private key bytes");
  }
  EXPECT_EQ(open_sealed_text(cipher_of(8), *first).error(), SealedTextError::Decryption);
}

TEST(SealedText, RefusesBadInputBeforeOrAtDecryption) {
  struct Case {
    std::string_view sealed;
    SealedTextError expected;
  };
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAA", SealedTextError::Decryption},  // 12 bytes: no ciphertext, no tag
      {"AAAAAAAAAAAAAAA=", SealedTextError::TooShort},    // 11 bytes
      {"not base64!", SealedTextError::InvalidBase64},
      {"AAAAAAAAAAAAAAA", SealedTextError::InvalidBase64},  // padding missing
  };
  auto cipher = cipher_of(1);
  for (const auto& c : cases) {
    auto opened = open_sealed_text(cipher, c.sealed);
    ASSERT_FALSE(opened) << c.sealed;
    EXPECT_EQ(opened.error(), c.expected) << c.sealed;
  }
  EXPECT_EQ(describe(SealedTextError::TooShort), "sealed text is too short");
}

}  // namespace
}  // namespace brellix::open_nap_tls

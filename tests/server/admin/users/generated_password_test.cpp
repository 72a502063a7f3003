// Generated passwords: the derivation's alphabet, length, case folding and
// byte-skipping rule, and the secret a secret text stands for.
#include "admin/users/generated_password.h"

#include <gtest/gtest.h>

#include <set>

#include "support/crypto.h"

namespace brellix::admin {
namespace {

std::array<std::uint8_t, 32> secret_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(seed + i * 7);
  return secret;
}

TEST(GeneratedPasswords, AlphabetLengthAndDeterminism) {
  ASSERT_EQ(kGeneratedPasswordAlphabet.size(), 56u);
  for (char c : std::string_view("loIO01")) EXPECT_EQ(kGeneratedPasswordAlphabet.find(c), std::string_view::npos) << c;
  std::set<std::string> seen;
  for (std::uint8_t seed = 0; seed < 40; ++seed) {
    for (std::string_view name : {"alice", "", "ユーザー", "a b"}) {
      const auto password = derive_generated_password(secret_of(seed), name);
      ASSERT_EQ(password.size(), kGeneratedPasswordLength) << name;
      for (char c : password) EXPECT_NE(kGeneratedPasswordAlphabet.find(c), std::string_view::npos) << password;
      EXPECT_EQ(password, derive_generated_password(secret_of(seed), name));
      seen.insert(password);
    }
  }
  EXPECT_EQ(seen.size(), 160u);  // every secret and name apart
}

TEST(GeneratedPasswords, NamesFoldTheirCase) {
  const auto secret = secret_of(3);
  EXPECT_EQ(derive_generated_password(secret, "Alice"), derive_generated_password(secret, "aLICE"));
  EXPECT_EQ(derive_generated_password(secret, "ÄRGER"), derive_generated_password(secret, "ärger"));
  EXPECT_NE(derive_generated_password(secret, "alice"), derive_generated_password(secret, "alicе"));  // Cyrillic е
  EXPECT_NE(derive_generated_password(secret, "alice"), derive_generated_password(secret_of(4), "alice"));
}

// The first block's bytes below 224 pick the characters in order; bytes of
// 224 and above are skipped. Checked against HMAC-SHA-256 over the label
// and the folded name.
TEST(GeneratedPasswords, BytesFrom224AreSkipped) {
  int skipped_somewhere = 0;
  for (std::uint8_t seed = 0; seed < 64; ++seed) {
    const auto secret = secret_of(seed);
    std::string message(kGeneratedPasswordLabel);
    message += "bob";
    const auto block = support::hmac_sha256(secret, support::as_bytes(message));
    std::string expected;
    std::size_t consumed = 0;
    for (; consumed < block.size() && expected.size() < 12; ++consumed) {
      if (block[consumed] >= 224) continue;
      expected.push_back(kGeneratedPasswordAlphabet[block[consumed] % 56]);
    }
    ASSERT_EQ(expected.size(), 12u);
    if (consumed > 12) ++skipped_somewhere;
    EXPECT_EQ(derive_generated_password(secret, "BOB"), expected);
  }
  EXPECT_GT(skipped_somewhere, 0);  // the rule was exercised
}

TEST(GeneratedPasswords, SecretFromText) {
  const auto one = derive_generated_password_secret("correct horse");
  EXPECT_EQ(one, derive_generated_password_secret("correct horse"));  // two servers, one text
  EXPECT_NE(one, derive_generated_password_secret("correct horsf"));
  // Labelled: not the plain hash of the text.
  EXPECT_NE(one, support::sha256(std::string_view("correct horse")));
  EXPECT_NE(derive_generated_password(one, "alice"),
            derive_generated_password(derive_generated_password_secret("other"), "alice"));
}

}  // namespace
}  // namespace brellix::admin

#include "support/password_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace brellix::support {
namespace {

// Small parameters keep the suite fast; the defaults are exercised once.
constexpr Argon2Parameters kFast{.memory_kib = 64, .iterations = 1, .parallelism = 1};

// A PHC string made directly with libargon2 at the given type and version.
std::string reference_hash(std::string_view password, argon2_type type, argon2_version version) {
  const std::string salt = "somesalt";
  std::string encoded(argon2_encodedlen(2, 64, 1, static_cast<std::uint32_t>(salt.size()), 32, type),
                      '\0');
  const int code = argon2_hash(2, 64, 1, password.data(), password.size(), salt.data(), salt.size(),
                               nullptr, 32, encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(code, ARGON2_OK);
  encoded.resize(encoded.find('\0'));
  return encoded;
}

TEST(PasswordHash, DefaultParametersProducePhcArgon2id) {
  const auto hash = hash_password("correct horse");
  ASSERT_TRUE(hash.has_value());
  // Unpadded standard base64: 16 salt bytes are 22 digits, 32 hash bytes 43.
  const std::string_view prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(hash->starts_with(prefix)) << *hash;
  const std::string_view rest = std::string_view(*hash).substr(prefix.size());
  ASSERT_EQ(rest.size(), 22u + 1 + 43) << *hash;
  EXPECT_EQ(rest[22], '$') << *hash;
  const std::string_view digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(rest.substr(0, 22).find_first_not_of(digits), std::string_view::npos) << *hash;
  EXPECT_EQ(rest.substr(23).find_first_not_of(digits), std::string_view::npos) << *hash;
  EXPECT_EQ(verify_password("correct horse", *hash), true);
  EXPECT_EQ(verify_password("correct horsE", *hash), false);
}

TEST(PasswordHash, FreshSaltEveryTime) {
  const auto a = hash_password("same", kFast);
  const auto b = hash_password("same", kFast);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=64,t=1,p=1$"));
  EXPECT_EQ(verify_password("same", *a), true);
  EXPECT_EQ(verify_password("same", *b), true);
}

TEST(PasswordHash, EmptyAndBinaryPasswords) {
  const std::string binary("pa\0ss\xFF", 6);
  for (const std::string& password : {std::string(), binary}) {
    const auto hash = hash_password(password, kFast);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(verify_password(password, *hash), true);
    EXPECT_EQ(verify_password("other", *hash), false);
  }
  // The password is not cut at an embedded NUL.
  EXPECT_EQ(verify_password(std::string_view("pa", 2), *hash_password(binary, kFast)), false);
}

TEST(PasswordHash, RefusesInvalidParameters) {
  const Argon2Parameters cases[] = {
      {.memory_kib = 64, .iterations = 0, .parallelism = 1},
      {.memory_kib = 64, .iterations = 1, .parallelism = 0},
      {.memory_kib = 7, .iterations = 1, .parallelism = 1},
      {.memory_kib = 64, .iterations = 1, .parallelism = 16},  // below 8 KiB per lane
      {.memory_kib = 64, .iterations = 1, .parallelism = 1, .salt_bytes = 7},
      {.memory_kib = 64, .iterations = 1, .parallelism = 1, .hash_bytes = 3},
  };
  for (const auto& parameters : cases) {
    const auto hash = hash_password("x", parameters);
    ASSERT_FALSE(hash.has_value());
    EXPECT_EQ(hash.error(), PasswordHashError::InvalidParameters);
  }
}

TEST(PasswordHash, VerifiesEveryVariantAtBothVersions) {
  for (const argon2_type type : {Argon2_id, Argon2_i, Argon2_d}) {
    for (const argon2_version version : {ARGON2_VERSION_10, ARGON2_VERSION_13}) {
      const std::string hash = reference_hash("secret", type, version);
      SCOPED_TRACE(hash);
      EXPECT_NE(hash.find(version == ARGON2_VERSION_10 ? "$v=16$" : "$v=19$"), std::string::npos);
      EXPECT_EQ(verify_password("secret", hash), true);
      EXPECT_EQ(verify_password("Secret", hash), false);
    }
  }
}

TEST(PasswordHash, ReferenceKnownAnswers) {
  // The reference implementation's published vectors for "password" and
  // "somesalt" at m=65536, t=2, p=1; the first is in the older form whose
  // missing version field means version 16.
  const std::string_view vectors[] = {
      "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ",
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$wWKIMhR9lyDFvRz9YTZweHKfbftvj+qf+YFY4NeBbtA",
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
  };
  for (const std::string_view vector : vectors) {
    EXPECT_EQ(verify_password("password", vector), true) << vector;
    EXPECT_EQ(verify_password("passwore", vector), false) << vector;
  }
}

TEST(PasswordHash, RefusesMalformedAndUnsupportedStrings) {
  const std::string good = reference_hash("secret", Argon2_id, ARGON2_VERSION_13);
  const std::string tail = good.substr(good.find("$v=19$") + 6);  // "m=...$salt$hash"
  struct Case {
    std::string phc;
    PasswordHashError error;
  };
  const Case cases[] = {
      {"", PasswordHashError::MalformedHash},
      {"$", PasswordHashError::MalformedHash},
      {"argon2id$v=19$" + tail, PasswordHashError::MalformedHash},
      {"$$v=19$" + tail, PasswordHashError::MalformedHash},
      {"$argon2id", PasswordHashError::MalformedHash},
      {"$argon2id$v=19$", PasswordHashError::MalformedHash},
      {"$argon2id$v=x$" + tail, PasswordHashError::MalformedHash},
      {"$argon2id$v=19$m=64,t=2$c29tZXNhbHQ$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       PasswordHashError::MalformedHash},                                    // p missing
      {"$argon2id$v=19$m=64,t=2,p=1$c29tZXNhbHQ", PasswordHashError::MalformedHash},
      {"$argon2id$v=19$m=64,t=2,p=1$c2$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       PasswordHashError::MalformedHash},                                    // salt too short
      {"$argon2id$v=19$m=64,t=2,p=1$c29tZXNhbHQ$!!!!", PasswordHashError::MalformedHash},
      {good.substr(0, 20) + std::string(1, '\0') + good.substr(20), PasswordHashError::MalformedHash},
      {"$argon2x$v=19$" + tail, PasswordHashError::UnsupportedAlgorithm},
      {"$ARGON2ID$v=19$" + tail, PasswordHashError::UnsupportedAlgorithm},
      {"$2b$12$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui", PasswordHashError::UnsupportedAlgorithm},
      {"$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E",
       PasswordHashError::UnsupportedAlgorithm},
      {"$argon2id$v=18$" + tail, PasswordHashError::UnsupportedAlgorithm},
      {"$argon2id$v=20$" + tail, PasswordHashError::UnsupportedAlgorithm},
  };
  for (const auto& c : cases) {
    const auto verified = verify_password("secret", c.phc);
    ASSERT_FALSE(verified.has_value()) << c.phc;
    EXPECT_EQ(verified.error(), c.error) << c.phc;
  }
}

}  // namespace
}  // namespace brellix::support

#include "support/password_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/text_codec.h"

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

// The salt digits of a PHC string: the field before the last.
std::string salt_field(std::string_view phc) {
  const std::size_t hash_start = phc.rfind('$');
  const std::size_t salt_start = phc.rfind('$', hash_start - 1) + 1;
  return std::string(phc.substr(salt_start, hash_start - salt_start));
}

TEST(PasswordHash, StringsAreTheOnesLibargon2WritesForTheSameSalt) {
  for (const Argon2Parameters& parameters : {Argon2Parameters{}, kFast,
                                             Argon2Parameters{.memory_kib = 64, .iterations = 3, .parallelism = 2,
                                                              .salt_bytes = 9, .hash_bytes = 17}}) {
    const auto hash = hash_password("pass word", parameters);
    ASSERT_TRUE(hash.has_value());
    const auto salt = base64_unpadded_decode(salt_field(*hash));
    ASSERT_TRUE(salt.has_value()) << *hash;
    ASSERT_EQ(salt->size(), parameters.salt_bytes);
    std::string reference(argon2_encodedlen(parameters.iterations, parameters.memory_kib, parameters.parallelism,
                                            parameters.salt_bytes, parameters.hash_bytes, Argon2_id),
                          '\0');
    ASSERT_EQ(argon2_hash(parameters.iterations, parameters.memory_kib, parameters.parallelism, "pass word", 9,
                          salt->data(), salt->size(), nullptr, parameters.hash_bytes, reference.data(),
                          reference.size(), Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    reference.resize(reference.find('\0'));
    EXPECT_EQ(*hash, reference);
  }
}

// Stored strings are read exactly as libargon2 reads them: each of these is
// accepted, refused or mismatched by both alike.
TEST(PasswordHash, ReadsStoredStringsAsLibargon2Does) {
  const std::string good = reference_hash("secret", Argon2_id, ARGON2_VERSION_13);
  const std::string hash = good.substr(good.rfind('$') + 1);
  const std::string salt = "$c29tZXNhbHQ$";
  const std::string params = "m=64,t=2,p=1";
  std::string flipped = hash;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      good,
      "$argon2id$v=19$m=064,t=2,p=1" + salt + hash,   // leading zero
      "$argon2id$v=19$m=64,t=02,p=1" + salt + hash,
      "$argon2id$v=19$m=64,t=2,p=01" + salt + hash,
      "$argon2id$v=19$m=4294967360,t=2,p=1" + salt + hash,  // beyond 32 bits
      "$argon2id$v=19$m=,t=2,p=1" + salt + hash,
      "$argon2id$v=19$m=64,t=2,p=1,keyid=abc" + salt + hash,
      "$argon2id$v=19$t=2,m=64,p=1" + salt + hash,
      "$argon2id$v=19$m=64,p=1,t=2" + salt + hash,
      "$argon2id$v=19m=64,t=2,p=1" + salt + hash,
      "$argon2id$v=19$m=64,t=2,p=1$c29tZXNhbHQ=$" + hash,  // padding
      "$argon2id$v=19$" + params + salt + hash + "=",
      "$argon2id$v=19$" + params + salt + hash + "$",
      "$argon2id$v=19$" + params + salt + hash + "x",
      "$argon2id$v=19$" + params + salt + hash + " ",
      "$argon2id$v=19$" + params + salt + flipped,
      "$argon2id$v=19$" + params + salt + hash.substr(0, hash.size() - 1),
      "$argon2id$v=19$" + params + salt + hash.substr(0, hash.size() - 2),
      "$argon2id$v=19$" + params + salt + hash.substr(0, 5),
      "$argon2id$v=19$" + params + salt,
      "$argon2id$v=19$" + params + "$$" + hash,
      "$argon2id$v=19$" + params + "$c29tZ$" + hash,          // 1 modulo 4
      "$argon2id$v=19$" + params + "$c29tZXNhbHR$" + hash,    // unused bits set
      "$argon2id$v=19$" + params + "$c29t-XNhbHQ$" + hash,    // URL-safe digit
      "$argon2id$v=19$" + params + "$c29tZXNh$" + hash,       // 6-byte salt
      "$argon2id$v=19$m=0,t=2,p=1" + salt + hash,
      "$argon2id$v=19$m=64,t=0,p=1" + salt + hash,
      "$argon2id$v=19$m=64,t=2,p=0" + salt + hash,
      "$argon2id$v=19$m=8,t=2,p=2" + salt + hash,              // below 8 KiB per lane
      "$argon2id$v=16$" + params + salt + hash,                // other version: mismatch
      "$argon2id$" + params + salt + hash,                     // no version: 16
      "$argon2id$v=19$m=65,t=2,p=1" + salt + hash,
  };
  for (const std::string& phc : cases) {
    const auto ours = verify_password("secret", phc);
    const int theirs = argon2_verify(phc.c_str(), "secret", 6, Argon2_id);
    if (theirs == ARGON2_OK || theirs == ARGON2_VERIFY_MISMATCH) {
      ASSERT_TRUE(ours.has_value()) << phc;
      EXPECT_EQ(*ours, theirs == ARGON2_OK) << phc;
    } else {
      ASSERT_FALSE(ours.has_value()) << phc << " libargon2: " << argon2_error_message(theirs);
      EXPECT_EQ(ours.error(), PasswordHashError::MalformedHash) << phc;
    }
  }
}

std::set<const void*> kept_addresses() {
  std::set<const void*> addresses;
  for (const auto& area : detail::kept_work_areas()) addresses.insert(area.address);
  return addresses;
}

void expect_kept_areas_wiped() {
  const auto kept = detail::kept_work_areas();
  EXPECT_LE(kept.size(), 4u);
  for (const auto& area : kept) {
    EXPECT_TRUE(area.all_zero) << area.bytes << " bytes at " << area.address;
  }
}

TEST(PasswordHashWorkAreas, AreKeptWipedAndReused) {
  const auto hash = hash_password("secret");
  ASSERT_TRUE(hash.has_value());
  const auto kept = detail::kept_work_areas();
  ASSERT_FALSE(kept.empty());
  bool fits = false;
  for (const auto& area : kept) fits = fits || area.bytes >= 19456u * 1024;
  EXPECT_TRUE(fits);
  expect_kept_areas_wiped();
  // The next hashes at the same cost map nothing new.
  const auto before = kept_addresses();
  EXPECT_EQ(verify_password("secret", *hash), true);
  EXPECT_EQ(verify_password("wrong", *hash), false);
  EXPECT_EQ(kept_addresses(), before);
  expect_kept_areas_wiped();
}

TEST(PasswordHashWorkAreas, ReleasedAreasAreMappedAfreshByTheNextHash) {
  const auto hash = hash_password("secret");
  ASSERT_TRUE(hash.has_value());
  ASSERT_FALSE(detail::kept_work_areas().empty());
  release_kept_work_areas();
  EXPECT_TRUE(detail::kept_work_areas().empty());
  EXPECT_EQ(verify_password("secret", *hash), true);
  EXPECT_EQ(detail::kept_work_areas().size(), 1u);
  expect_kept_areas_wiped();
}

// A call marks what is kept; the next one releases what no hash took since.
TEST(PasswordHashWorkAreas, AnAreaUnusedThroughAWholePeriodIsReleased) {
  release_kept_work_areas();
  const auto hash = hash_password("secret");
  ASSERT_TRUE(hash.has_value());
  const auto kept = kept_addresses();
  ASSERT_EQ(kept.size(), 1u);
  release_idle_work_areas();
  EXPECT_EQ(kept_addresses(), kept) << "kept since the hash, not through a whole period";
  EXPECT_EQ(verify_password("secret", *hash), true);
  release_idle_work_areas();
  EXPECT_EQ(kept_addresses(), kept) << "the verification used it in this period";
  release_idle_work_areas();
  EXPECT_TRUE(detail::kept_work_areas().empty());
  EXPECT_EQ(verify_password("secret", *hash), true);
  EXPECT_EQ(detail::kept_work_areas().size(), 1u);
}

TEST(PasswordHashWorkAreas, ConcurrentHashesKeepAtMostFour) {
  static constexpr Argon2Parameters kSmall{.memory_kib = 1024, .iterations = 1, .parallelism = 1};
  std::vector<std::thread> threads;
  std::vector<int> verified(8, 0);
  for (std::size_t t = 0; t < verified.size(); ++t) {
    threads.emplace_back([&verified, t] {
      const std::string password = "password " + std::to_string(t);
      for (int round = 0; round < 4; ++round) {
        const auto hash = hash_password(password, kSmall);
        if (hash && verify_password(password, *hash) == true && verify_password("x", *hash) == false) {
          ++verified[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(verified, std::vector<int>(8, 4));
  expect_kept_areas_wiped();
}

TEST(PasswordHashWorkAreas, AnAreaAbove64MiBIsNotKept) {
  const Argon2Parameters large{.memory_kib = 66 * 1024, .iterations = 1, .parallelism = 1};
  const auto hash = hash_password("secret", large);
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(verify_password("secret", *hash), true);
  for (const auto& area : detail::kept_work_areas()) {
    EXPECT_LE(area.bytes, std::size_t{64} << 20);
  }
}

}  // namespace
}  // namespace brellix::support

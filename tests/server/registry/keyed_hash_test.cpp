#include "registry/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>

namespace brellix::registry {
namespace {

TEST(KeyedHash, EachMapDrawsItsOwnKeys) {
  KeyedHash first;
  KeyedHash second;
  KeyedHash copy = first;
  EXPECT_EQ(first("alice"), copy("alice"));
  // Equal texts hash alike under one key and apart under two (2^-64 to fail).
  EXPECT_NE(first("alice"), second("alice"));
  EXPECT_EQ(first(std::string("alice")), first(std::string_view("alice")));
  EXPECT_NE(first("alice"), first("alicf"));
  EXPECT_NE(first(""), first(std::string_view("\0", 1)));
  // Fixed keys give fixed values: the hash depends on the key, not on the process alone.
  KeyedHash fixed(1, 2);
  EXPECT_EQ(fixed("bob"), KeyedHash(1, 2)("bob"));
  EXPECT_NE(fixed("bob"), KeyedHash(1, 3)("bob"));
}

// SipHash-1-3 of every length from 0 to 24 bytes (whole words and each size
// of tail) under one fixed key, against the values of the plain byte-by-byte
// reading of the message: a faster load must not change a hash.
TEST(KeyedHash, SipHashReadsEveryLengthOfMessageAsBytes) {
  constexpr std::uint64_t kExpected[] = {
      0xabac0158050fc4dcULL, 0x0732543e9e14e772ULL, 0xa177ccd8b821f0b9ULL, 0xcbd7d8ae50ca0bd2ULL,
      0x8cd4043b6e77eb03ULL, 0x2ac3da0405d64fa6ULL, 0x9cf3ab605dad5907ULL, 0x50d95085fa48f822ULL,
      0x09ae2ff58209e72cULL, 0x3db27e041cf12269ULL, 0x4220b0404e0df5cdULL, 0x7fe83393e3bcca58ULL,
      0xf6c0228559face85ULL, 0x0d7d8980149d2615ULL, 0x652d716e217c30a8ULL, 0xb56058f3d11f3bc6ULL,
      0xf6cb49fd54c72164ULL, 0x2cce1f2bfc0a1004ULL, 0x1a357888001ed571ULL, 0x5a6fffbeff263ce8ULL,
      0x890ecb260a59da59ULL, 0x8d9d37154980f956ULL, 0xd650454a2412d652ULL, 0x18cf32d0057c3e46ULL,
      0x31a6db93176b1772ULL};
  std::uint8_t message[25];
  for (std::size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t n = 0; n < std::size(kExpected); ++n) {
    // Read from an odd offset too: the word loads must not assume alignment.
    std::uint8_t shifted[sizeof message + 1];
    std::memcpy(shifted + 1, message, sizeof message);
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message, n), kExpected[n]) << n;
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, shifted + 1, n), kExpected[n]) << n;
  }
}

// Session ids and keys hash by their bytes and generation alone: equal keys
// alike in every map's hasher, and keys that differ in one byte of the id or
// in the generation apart.
TEST(KeyedHash, SessionKeysHashByIdAndGeneration) {
  SessionKey key{SessionId::random(), 7};
  KeyedHash hasher;
  EXPECT_EQ(hasher(key), KeyedHash(hasher)(SessionKey{key.session_id, 7}));
  EXPECT_NE(hasher(key), hasher(SessionKey{key.session_id, 8}));
  for (std::size_t i = 0; i < key.session_id.bytes.size(); ++i) {
    SessionKey other = key;
    other.session_id.bytes[i] ^= 0x01;
    EXPECT_NE(hasher(other), hasher(key)) << i;
    EXPECT_NE(hasher(other.session_id), hasher(key.session_id)) << i;
  }
}

}  // namespace
}  // namespace brellix::registry

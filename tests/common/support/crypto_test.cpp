#include "support/crypto.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace brellix::support {
namespace {

// Test-local hex so these vectors do not depend on the text codec.
Bytes hex(std::string_view text) {
  Bytes out;
  auto nibble = [](char c) -> std::uint8_t {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

template <typename Container>
Bytes bytes_of(const Container& c) {
  return Bytes(c.begin(), c.end());
}

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>(first + i);
  }
  return out;
}

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(sha256(c.message)), hex(c.digest)) << c.message;
    EXPECT_EQ(bytes_of(sha256(as_bytes(c.message))), hex(c.digest)) << c.message;
  }
}

TEST(Sha256, StreamingMatchesOneShotForAnySplit) {
  const std::string million(1'000'000, 'a');
  const Bytes expected = hex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(bytes_of(sha256(million)), expected);

  Sha256Stream stream;
  for (std::size_t done = 0; done < million.size(); done += 997) {
    stream.update(std::string_view(million).substr(done, 997));
  }
  EXPECT_EQ(bytes_of(stream.finish()), expected);

  // After finish the stream starts a new message; a move keeps the state.
  stream.update("ab");
  Sha256Stream moved = std::move(stream);
  moved.update(ByteView{});
  moved.update("c");
  EXPECT_EQ(bytes_of(moved.finish()),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(Sha1, Fips180Examples) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(sha1(as_bytes(c.message))), hex(c.digest)) << c.message;
  }
}

TEST(Md5, Rfc1321Suite) {
  struct Case {
    std::string_view message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_of(md5(c.message)), hex(c.digest)) << c.message;
  }
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;  // case 5 checks only the leading 128 bits
  };
  const Bytes large_key = repeated(0xaa, 131);
  const Case cases[] = {
      {repeated(0x0b, 20), bytes_of(std::string_view("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of(std::string_view("Jefe")), bytes_of(std::string_view("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeated(0x0c, 20), bytes_of(std::string_view("Test With Truncation")),
       "a3b6167473100ee06e0c796c2955552b"},
      {large_key, bytes_of(std::string_view("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {large_key,
       bytes_of(std::string_view(
           "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm.")),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Bytes expected = hex(cases[i].mac);
    Bytes mac = bytes_of(hmac_sha256(cases[i].key, cases[i].data));
    mac.resize(expected.size());
    EXPECT_EQ(mac, expected) << "case " << i + 1;
  }
}

TEST(HmacSha256, EmptyKeyAndData) {
  EXPECT_EQ(bytes_of(hmac_sha256(ByteView{}, ByteView{})),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(Hkdf, Rfc5869Cases) {
  struct Case {
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    std::string_view prk;
    std::string_view okm;
  };
  const Case cases[] = {
      {repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeated(0x0b, 22), {}, {}, 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Sha256Digest prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(bytes_of(prk), hex(c.prk)) << "case " << i + 1;
    const auto okm = hkdf_sha256_expand(prk, c.info, c.length);
    ASSERT_TRUE(okm.has_value()) << "case " << i + 1;
    EXPECT_EQ(*okm, hex(c.okm)) << "case " << i + 1;
  }
}

TEST(Hkdf, ExpandLengthLimit) {
  const Sha256Digest prk = hkdf_sha256_extract({}, repeated(0x0b, 22));
  const auto longest = hkdf_sha256_expand(prk, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
  // A prefix of a longer output is the shorter output.
  const auto shorter = hkdf_sha256_expand(prk, {}, 40);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(std::equal(shorter->begin(), shorter->end(), longest->begin()));

  const auto too_long = hkdf_sha256_expand(prk, {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), CryptoError::InvalidOutputLength);
  EXPECT_EQ(hkdf_sha256_expand(prk, {}, 0).value(), Bytes{});
}

TEST(X25519, Rfc7748Vectors) {
  const Bytes alice_private = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_public = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob_private = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bob_public = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  EXPECT_EQ(bytes_of(x25519_public_key(alice_private).value()), alice_public);
  EXPECT_EQ(bytes_of(x25519_public_key(bob_private).value()), bob_public);
  EXPECT_EQ(bytes_of(x25519_shared_secret(alice_private, bob_public).value()), shared);
  EXPECT_EQ(bytes_of(x25519_shared_secret(bob_private, alice_public).value()), shared);
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = x25519_generate();
  const auto b = x25519_generate();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->private_key, b->private_key);
  EXPECT_EQ(x25519_public_key(a->private_key).value(), a->public_key);
  EXPECT_EQ(x25519_shared_secret(a->private_key, b->public_key).value(),
            x25519_shared_secret(b->private_key, a->public_key).value());
}

TEST(X25519, RefusesSmallOrderPeersAndWrongLengths) {
  const Bytes private_key = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes one(32, 0);
  one[0] = 1;
  for (const Bytes& peer : {Bytes(32, 0), one}) {
    const auto secret = x25519_shared_secret(private_key, peer);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), CryptoError::AllZeroSharedSecret);
  }
  EXPECT_EQ(x25519_shared_secret(private_key, Bytes(31, 9)).error(), CryptoError::InvalidKeyLength);
  EXPECT_EQ(x25519_shared_secret(Bytes(33, 1), Bytes(32, 9)).error(),
            CryptoError::InvalidKeyLength);
  EXPECT_EQ(x25519_public_key(Bytes{}).error(), CryptoError::InvalidKeyLength);
}

// Test cases 13 to 16 of McGrew and Viega's GCM paper (256-bit key, 96-bit IV).
struct GcmCase {
  std::string_view key;
  std::string_view nonce;
  std::string_view plaintext;
  std::string_view aad;
  std::string_view ciphertext;
  std::string_view tag;
};
constexpr std::string_view kGcmKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {kGcmKey, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {kGcmKey, "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, KnownAnswersSealAndOpen) {
  for (std::size_t i = 0; i < std::size(kGcmCases); ++i) {
    const auto& c = kGcmCases[i];
    Bytes expected = hex(c.ciphertext);
    const Bytes tag = hex(c.tag);
    expected.insert(expected.end(), tag.begin(), tag.end());

    const auto sealed = aes256gcm_seal(hex(c.key), hex(c.nonce), hex(c.plaintext), hex(c.aad));
    ASSERT_TRUE(sealed.has_value()) << "case " << i;
    EXPECT_EQ(*sealed, expected) << "case " << i;
    const auto opened = aes256gcm_open(hex(c.key), hex(c.nonce), expected, hex(c.aad));
    ASSERT_TRUE(opened.has_value()) << "case " << i;
    EXPECT_EQ(*opened, hex(c.plaintext)) << "case " << i;
  }
}

TEST(AesGcm, AnyTamperingFailsAuthentication) {
  const auto& c = kGcmCases[3];
  const Bytes key = hex(c.key);
  const Bytes nonce = hex(c.nonce);
  const Bytes aad = hex(c.aad);
  const Bytes sealed = aes256gcm_seal(key, nonce, hex(c.plaintext), aad).value();

  auto expect_refused = [&](const Bytes& k, const Bytes& n, const Bytes& box, const Bytes& a,
                            const char* what) {
    const auto opened = aes256gcm_open(k, n, box, a);
    ASSERT_FALSE(opened.has_value()) << what;
    EXPECT_EQ(opened.error(), CryptoError::AuthenticationFailed) << what;
  };
  Bytes flipped_text = sealed;
  flipped_text[0] ^= 0x01;
  expect_refused(key, nonce, flipped_text, aad, "ciphertext");
  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  expect_refused(key, nonce, flipped_tag, aad, "tag");
  Bytes other_aad = aad;
  other_aad[5] ^= 0x10;
  expect_refused(key, nonce, sealed, other_aad, "associated data");
  expect_refused(key, nonce, sealed, {}, "associated data dropped");
  Bytes other_key = key;
  other_key[31] ^= 0x01;
  expect_refused(other_key, nonce, sealed, aad, "key");
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  expect_refused(key, other_nonce, sealed, aad, "nonce");
  expect_refused(key, nonce, Bytes(sealed.begin(), sealed.end() - 1), aad, "truncated");
  expect_refused(key, nonce, Bytes(15, 0), aad, "shorter than a tag");
}

TEST(AesGcm, RefusesWrongKeyAndNonceLengths) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  const Bytes text = {1, 2, 3};
  EXPECT_EQ(aes256gcm_seal(Bytes(16, 1), nonce, text).error(), CryptoError::InvalidKeyLength);
  EXPECT_EQ(aes256gcm_seal(key, Bytes(16, 2), text).error(), CryptoError::InvalidNonceLength);
  EXPECT_EQ(aes256gcm_open(Bytes(31, 1), nonce, Bytes(32, 0)).error(),
            CryptoError::InvalidKeyLength);
  EXPECT_EQ(aes256gcm_open(key, Bytes{}, Bytes(32, 0)).error(), CryptoError::InvalidNonceLength);
}

TEST(Random, FillsAndDiffers) {
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0).value(), Bytes{});

  // Every byte of a large buffer is written: 4096 bytes that stay zero would be
  // a one in 2^32768 event.
  Bytes big(4096, 0);
  ASSERT_TRUE(fill_random(big).has_value());
  std::set<std::uint8_t> distinct(big.begin(), big.end());
  EXPECT_GT(distinct.size(), 200u);
  EXPECT_NE(std::count(big.end() - 64, big.end(), 0), 64);
}

// Small draws come from a per-thread reserve: no draw may repeat another,
// whether from the same thread, across a refill, from another thread, or
// from a forked child that inherited the parent's reserve.
TEST(Random, SmallDrawsNeverRepeatAcrossRefillsThreadsAndForks) {
  using Id = std::array<std::uint8_t, 16>;
  std::set<Id> seen;
  // 16-byte ids, a nonce-sized odd length and a 64-byte key interleaved: far
  // more than one reserve holds, so the draws cross several refills.
  for (int i = 0; i < 2000; ++i) {
    Id id{};
    ASSERT_TRUE(fill_random(id).has_value());
    EXPECT_TRUE(seen.insert(id).second) << "draw " << i << " repeated";
    std::array<std::uint8_t, 7> odd{};
    std::array<std::uint8_t, 64> key{};
    ASSERT_TRUE(fill_random(odd).has_value());
    ASSERT_TRUE(fill_random(key).has_value());
  }

  Id other{};
  std::thread([&] { ASSERT_TRUE(fill_random(other).has_value()); }).join();
  EXPECT_FALSE(seen.contains(other));

  // The child's next draw against the parent's next draw, both taken from a
  // reserve that was full of the same bytes at the fork.
  Id warm{};
  ASSERT_TRUE(fill_random(warm).has_value());
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Id drawn{};
    const bool ok = fill_random(drawn).has_value();
    const bool written = ok && ::write(pipe_ends[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  Id from_child{};
  ASSERT_EQ(::read(pipe_ends[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Id parent_next{};
  ASSERT_TRUE(fill_random(parent_next).has_value());
  EXPECT_NE(from_child, parent_next);
  EXPECT_FALSE(seen.contains(from_child));
}

TEST(ConstantTimeEqual, ComparesLengthAndContent) {
  const Bytes a = {1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3}));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 3, 0}));
  EXPECT_FALSE(constant_time_equal(Bytes{}, Bytes{0}));
}

}  // namespace
}  // namespace brellix::support

// Cryptographic primitives over OpenSSL: digests, HMAC, HKDF, X25519,
// AES-256-GCM, ECDSA P-256 keys, system randomness and constant-time compare.
// No module outside this folder includes OpenSSL headers for these.
// Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::support {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;

enum class CryptoError : std::uint8_t {
  RandomUnavailable,
  InvalidKeyLength,
  InvalidNonceLength,
  InvalidOutputLength,
  AllZeroSharedSecret,
  AuthenticationFailed,
  InvalidInput,
  Internal,
};

// Views of text as bytes, for callers that hash or seal strings.
ByteView as_bytes(std::string_view text);

Sha256Digest sha256(ByteView data);
Sha256Digest sha256(std::string_view data);
Md5Digest md5(ByteView data);
Md5Digest md5(std::string_view data);
// SHA-1 (FIPS 180-4), only for the formats of other programs that fix it.
Sha1Digest sha1(ByteView data);

// Streaming SHA-256: update any number of times, then finish once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  // Out of line: the state is complete only in crypto.cpp.
  Sha256Stream(Sha256Stream&&) noexcept;
  void update(ByteView data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA-256 (RFC 5869). Expand fails past 255 * 32 bytes of output.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView input_key_material);
std::expected<Bytes, CryptoError> hkdf_sha256_expand(ByteView pseudo_random_key, ByteView info,
                                                     std::size_t length);

// X25519 (RFC 7748). A shared secret of all zero bytes (a small-order peer
// key) is refused with AllZeroSharedSecret.
struct X25519KeyPair {
  std::array<std::uint8_t, 32> private_key;
  std::array<std::uint8_t, 32> public_key;
};
std::expected<X25519KeyPair, CryptoError> x25519_generate();
std::expected<std::array<std::uint8_t, 32>, CryptoError> x25519_public_key(ByteView private_key);
std::expected<std::array<std::uint8_t, 32>, CryptoError> x25519_shared_secret(ByteView private_key,
                                                                              ByteView peer_public_key);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the
// ciphertext. Open fails with AuthenticationFailed on any tampering.
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;
std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView associated_data = {});
std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce,
                                                 ByteView ciphertext_and_tag,
                                                 ByteView associated_data = {});

// Bytes from the system random source.
std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> random_bytes(std::size_t count);

// Equal length and equal content, in time independent of the content.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace brellix::support

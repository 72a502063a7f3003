#include "support/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brellix::support {
namespace {

// EVP cipher and RAND calls take int lengths; longer inputs go in slices.
constexpr std::size_t kMaxSlice = 1u << 30;

// Digest and MAC calls only fail when OpenSSL itself is broken (no memory, a
// missing default provider). A wrong digest is worse than stopping, so these
// stop the process with a line that says which call failed.
[[noreturn]] void fatal_openssl(const char* call) {
  std::fprintf(stderr, "BRELLIX_CRYPTO_FAILED call=%s\n", call);
  std::abort();
}

// Never a null pointer, even for empty input: several EVP calls treat a null
// input as "no data" in ways that differ from an empty buffer.
const unsigned char* data_or_empty(ByteView data) {
  static const unsigned char kEmpty = 0;
  return data.empty() ? &kEmpty : data.data();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter>;

// Algorithm objects are fetched once; fetched objects are immutable and
// shareable between threads.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Explicitly fetched algorithms skip the provider lookup that EVP_sha256()
// and its kin repeat on every use.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

const EVP_MD* md5_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

const EVP_MD* sha1_algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

const EVP_CIPHER* aes256gcm_algorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_KDF* hkdf_algorithm() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot_digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(data_or_empty(data), data.size(), out.data(), &length, md, nullptr) != 1 ||
      length != N) {
    fatal_openssl("EVP_Digest");
  }
  return out;
}

// A key is refused when its length is wrong; any other failure is Internal.
std::expected<Pkey, CryptoError> x25519_private(ByteView private_key) {
  if (private_key.size() != 32) {
    return std::unexpected(CryptoError::InvalidKeyLength);
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32));
  if (!key) {
    return std::unexpected(CryptoError::Internal);
  }
  return key;
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> raw_public_key(EVP_PKEY* key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size()) {
    return std::unexpected(CryptoError::Internal);
  }
  return out;
}

bool check_aes_gcm_lengths(ByteView key, ByteView nonce, CryptoError& error) {
  if (key.size() != 32) {
    error = CryptoError::InvalidKeyLength;
    return false;
  }
  if (nonce.size() != kAesGcmNonceSize) {
    error = CryptoError::InvalidNonceLength;
    return false;
  }
  return true;
}

// Feeds data through EVP_CipherUpdate in int-sized slices. With out == nullptr
// the data is associated data.
bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t slice = std::min(kMaxSlice, data.size() - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, data.data() + done,
                         static_cast<int>(slice)) != 1) {
      return false;
    }
    if (out != nullptr && static_cast<std::size_t>(written) != slice) {
      return false;  // GCM is a stream mode: output keeps pace with input
    }
    done += slice;
  }
  return true;
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest sha256(ByteView data) { return one_shot_digest<32>(sha256_algorithm(), data); }
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Md5Digest md5(ByteView data) { return one_shot_digest<16>(md5_algorithm(), data); }
Md5Digest md5(std::string_view data) { return md5(as_bytes(data)); }
Sha1Digest sha1(ByteView data) { return one_shot_digest<20>(sha1_algorithm(), data); }

struct Sha256Stream::State {
  MdCtx ctx{EVP_MD_CTX_new()};

  void start() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_algorithm(), nullptr) != 1) {
      fatal_openssl("EVP_DigestInit_ex");
    }
  }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { state_->start(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    fatal_openssl("EVP_DigestUpdate");
  }
}

void Sha256Stream::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256Stream::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    fatal_openssl("EVP_DigestFinal_ex");
  }
  // Ready for a fresh message rather than left in a finalised state.
  state_->start();
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  EVP_MAC* const mac = hmac_algorithm();
  if (mac == nullptr) {
    fatal_openssl("EVP_MAC_fetch");
  }
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha256Digest out{};
  std::size_t length = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), data_or_empty(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data_or_empty(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    fatal_openssl("EVP_MAC");
  }
  return out;
}

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView input_key_material) {
  // Extract is HMAC keyed with the salt; an empty salt means 32 zero bytes.
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  return hmac_sha256(salt.empty() ? ByteView(kZeroSalt) : salt, input_key_material);
}

std::expected<Bytes, CryptoError> hkdf_sha256_expand(ByteView pseudo_random_key, ByteView info,
                                                     std::size_t length) {
  if (length > 255 * 32) {
    return std::unexpected(CryptoError::InvalidOutputLength);
  }
  if (length == 0) {
    return Bytes{};
  }
  if (pseudo_random_key.empty()) {
    return std::unexpected(CryptoError::InvalidKeyLength);
  }
  EVP_KDF* const kdf = hkdf_algorithm();
  if (kdf == nullptr) {
    return std::unexpected(CryptoError::Internal);
  }
  KdfCtx ctx(EVP_KDF_CTX_new(kdf));
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<std::uint8_t*>(pseudo_random_key.data()),
                                        pseudo_random_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<unsigned char*>(data_or_empty(info)),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  Bytes out(length);
  if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  return out;
}

std::expected<X25519KeyPair, CryptoError> x25519_generate() {
  X25519KeyPair pair{};
  if (auto filled = fill_random(pair.private_key); !filled) {
    return std::unexpected(filled.error());
  }
  auto public_key = x25519_public_key(pair.private_key);
  if (!public_key) {
    return std::unexpected(public_key.error());
  }
  pair.public_key = *public_key;
  return pair;
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> x25519_public_key(ByteView private_key) {
  auto key = x25519_private(private_key);
  if (!key) {
    return std::unexpected(key.error());
  }
  return raw_public_key(key->get());
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> x25519_shared_secret(
    ByteView private_key, ByteView peer_public_key) {
  auto key = x25519_private(private_key);
  if (!key) {
    return std::unexpected(key.error());
  }
  if (peer_public_key.size() != 32) {
    return std::unexpected(CryptoError::InvalidKeyLength);
  }
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), 32));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  std::array<std::uint8_t, 32> secret{};
  std::size_t length = secret.size();
  // Every 32-byte string is a usable X25519 key, so once both keys are loaded
  // the only way derivation fails is OpenSSL's own refusal of an all-zero
  // result from a small-order peer key.
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1) {
    return std::unexpected(CryptoError::AllZeroSharedSecret);
  }
  static constexpr std::array<std::uint8_t, 32> kZero{};
  if (length != secret.size() || CRYPTO_memcmp(secret.data(), kZero.data(), kZero.size()) == 0) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return std::unexpected(length != 32 ? CryptoError::Internal : CryptoError::AllZeroSharedSecret);
  }
  return secret;
}

std::expected<Bytes, CryptoError> aes256gcm_seal(ByteView key, ByteView nonce, ByteView plaintext,
                                                 ByteView associated_data) {
  CryptoError error{};
  if (!check_aes_gcm_lengths(key, nonce, error)) {
    return std::unexpected(error);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAesGcmTagSize);
  int final_length = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), aes256gcm_algorithm(), nullptr, key.data(), nonce.data()) != 1 ||
      !cipher_update(ctx.get(), nullptr, associated_data) ||
      !cipher_update(ctx.get(), out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &final_length) != 1 ||
      final_length != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  return out;
}

std::expected<Bytes, CryptoError> aes256gcm_open(ByteView key, ByteView nonce,
                                                 ByteView ciphertext_and_tag,
                                                 ByteView associated_data) {
  CryptoError error{};
  if (!check_aes_gcm_lengths(key, nonce, error)) {
    return std::unexpected(error);
  }
  if (ciphertext_and_tag.size() < kAesGcmTagSize) {
    // Too short to hold a tag: cut off, which is tampering like any other.
    return std::unexpected(CryptoError::AuthenticationFailed);
  }
  const std::size_t text_size = ciphertext_and_tag.size() - kAesGcmTagSize;
  const ByteView ciphertext = ciphertext_and_tag.first(text_size);
  std::array<std::uint8_t, kAesGcmTagSize> tag{};
  std::copy_n(ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(text_size), tag.size(),
              tag.begin());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare byte so the buffer is never empty for an empty plaintext.
  Bytes out(text_size + 1);
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), aes256gcm_algorithm(), nullptr, key.data(), nonce.data()) != 1 ||
      !cipher_update(ctx.get(), nullptr, associated_data) ||
      !cipher_update(ctx.get(), out.data(), ciphertext) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return std::unexpected(CryptoError::Internal);
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + text_size, &final_length) != 1) {
    // Never hand out plaintext that failed authentication.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(CryptoError::AuthenticationFailed);
  }
  out.resize(text_size);
  return out;
}

namespace {

// Small draws (session ids, nonces, keys) come from a per-thread reserve
// filled from the same generator in one call: each RAND_bytes call takes the
// generator's locks and looks up its parameters, which cost more than the
// bytes themselves. A byte is handed out once and wiped from the reserve as it
// goes. A forked child drops the reserve it inherited, so parent and child
// never hand out the same bytes.
constexpr std::size_t kReserveBytes = 4096;
constexpr std::size_t kLargestReservedDraw = 64;

std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct RandomReserve {
  std::array<std::uint8_t, kReserveBytes> bytes{};
  std::size_t used = kReserveBytes;  // empty until the first draw
  std::uint64_t generation = 0;

  ~RandomReserve() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

  bool draw(std::span<std::uint8_t> out) {
    static const bool fork_watched = [] { return ::pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0; }();
    if (!fork_watched) return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
    const std::uint64_t current = fork_generation.load(std::memory_order_relaxed);
    if (generation != current) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      used = kReserveBytes;
      generation = current;
    }
    if (kReserveBytes - used < out.size()) {
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
      used = 0;
    }
    std::memcpy(out.data(), bytes.data() + used, out.size());
    OPENSSL_cleanse(bytes.data() + used, out.size());
    used += out.size();
    return true;
  }
};

}  // namespace

std::expected<void, CryptoError> fill_random(std::span<std::uint8_t> out) {
  if (!out.empty() && out.size() <= kLargestReservedDraw) {
    thread_local RandomReserve reserve;
    if (!reserve.draw(out)) return std::unexpected(CryptoError::RandomUnavailable);
    return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t slice = std::min(kMaxSlice, out.size() - done);
    if (RAND_bytes(out.data() + done, static_cast<int>(slice)) != 1) {
      return std::unexpected(CryptoError::RandomUnavailable);
    }
    done += slice;
  }
  return {};
}

std::expected<Bytes, CryptoError> random_bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill_random(out); !filled) {
    return std::unexpected(filled.error());
  }
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) {
    return false;
  }
  if (a.empty()) {
    return true;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brellix::support

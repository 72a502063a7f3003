#include "registry/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace brellix::registry {

static_assert(sizeof(SecretBytes) <= 3 * sizeof(void*));
static_assert(sizeof(SharedSecret) == sizeof(void*));

namespace {

std::uint32_t secret_size(std::string_view bytes) {
  // No secret reaches this from a frame or a file; as a string would, a
  // length beyond what the size holds is refused rather than cut.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("secret too long");
  return static_cast<std::uint32_t>(bytes.size());
}

}  // namespace

SecretBytes::SecretBytes(std::string_view bytes) : size_(secret_size(bytes)) {
  if (size_ <= kInlineBytes) {
    std::memset(inline_, 0, kInlineBytes);
    if (size_ != 0) std::memcpy(inline_, bytes.data(), size_);
  } else {
    heap_ = new char[size_];
    std::memcpy(heap_, bytes.data(), size_);
  }
}

SecretBytes::~SecretBytes() {
  if (size_ <= kInlineBytes) {
    OPENSSL_cleanse(inline_, kInlineBytes);
  } else {
    OPENSSL_cleanse(heap_, size_);
    delete[] heap_;
  }
}

}  // namespace brellix::registry

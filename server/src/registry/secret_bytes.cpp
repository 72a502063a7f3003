#include "registry/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace brellix::registry {

static_assert(sizeof(SecretBytes) <= 3 * sizeof(void*));

SecretBytes::SecretBytes(std::string_view bytes) : size_(bytes.size()) {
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

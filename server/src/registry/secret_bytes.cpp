#include "registry/secret_bytes.h"

#include <openssl/crypto.h>

namespace brellix::registry {

SecretBytes::~SecretBytes() {
  // Clears the whole buffer, the small-string storage included.
  OPENSSL_cleanse(bytes_.data(), bytes_.capacity());
}

}  // namespace brellix::registry

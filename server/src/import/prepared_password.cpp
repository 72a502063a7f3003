#include "import/prepared_password.h"

#include <openssl/crypto.h>

namespace brellix::import {

PreparedPassword::~PreparedPassword() {
  if (!stored.empty()) OPENSSL_cleanse(stored.data(), stored.size());
}

}  // namespace brellix::import

#include "registry/secret_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::registry {
namespace {

// Secrets are kept in the object up to a size and in a block of their own
// beyond it: the bytes read back whole on either side of that bound, NULs
// and all.
TEST(SecretBytes, ReadsBackEveryLengthWhole) {
  for (std::size_t length : {0u, 1u, 15u, 16u, 17u, 64u, 300u}) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i % 26));
    const SharedSecret secret = make_secret(bytes);
    EXPECT_EQ(secret->view(), bytes) << "length " << length;
    EXPECT_EQ(secret->view().size(), length);
    // A copy of the handle is the same secret.
    const SharedSecret copy = secret;
    EXPECT_EQ(copy->view().data(), secret->view().data());
  }
}

}  // namespace
}  // namespace brellix::registry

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

// A held secret keeps the same bytes in place or in a block, and moving it
// (as a terminal list moves its entries) hands them over whole and leaves
// the source absent; an absent one stays apart from an empty one.
TEST(HeldSecret, KeepsEveryLengthThroughMovesAndTellsAbsentFromEmpty) {
  const HeldSecret absent{SharedSecret()};
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.view(), "");
  EXPECT_EQ(absent.share(), nullptr);
  for (std::size_t length : {0u, 1u, 14u, 15u, 16u, 17u, 300u}) {
    SCOPED_TRACE(length);
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i % 26));
    HeldSecret held(make_secret(bytes));
    ASSERT_TRUE(held);
    EXPECT_EQ(held.view(), bytes);
    const SharedSecret shared = held.share();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->view(), bytes);

    HeldSecret moved(std::move(held));
    EXPECT_FALSE(held);  // NOLINT(bugprone-use-after-move): a moved-from secret is absent
    EXPECT_EQ(moved.view(), bytes);

    // Assigned over a secret of another length, in place or not, the old
    // bytes go and the new ones read back.
    HeldSecret other(make_secret(std::string(length > 15 ? 3 : 40, 'x')));
    other = std::move(moved);
    EXPECT_FALSE(moved);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(other.view(), bytes);
    other = HeldSecret(SharedSecret());
    EXPECT_FALSE(other);
  }
}

}  // namespace
}  // namespace brellix::registry

// The per-installation application secret and the stored-secret form.
#include "persistence/accounts/application_secret.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "support/crypto.h"

namespace brellix::persistence {
namespace {

using ApplicationSecret = testing::AccountDatabaseTest;

std::vector<std::uint8_t> bytes(std::string_view text) {
  auto view = support::as_bytes(text);
  return {view.begin(), view.end()};
}

TEST_F(ApplicationSecret, CreatedOnceAndStable) {
  EXPECT_EQ(int_of("SELECT count(*) FROM application_secrets"), 0);
  auto first = get_application_cipher(database_);
  ASSERT_TRUE(first);
  EXPECT_EQ(int_of("SELECT count(*) FROM application_secrets"), 1);
  EXPECT_EQ(int_of("SELECT length(secret) FROM application_secrets WHERE name = 'application-secret-v1'"), 32);
  auto sealed = encrypt_with_application_secret(*first, bytes("link password"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), std::string_view("link password").size() + kStoredSecretOverhead);

  auto second = get_application_cipher(database_);
  ASSERT_TRUE(second);
  EXPECT_EQ(int_of("SELECT count(*) FROM application_secrets"), 1);
  EXPECT_EQ(decrypt_with_application_secret(*second, *sealed), bytes("link password"));
}

TEST_F(ApplicationSecret, FreshNonceAndEmptyPlaintext) {
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto empty = encrypt_with_application_secret(*cipher, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(decrypt_with_application_secret(*cipher, *empty), std::vector<std::uint8_t>{});
  auto a = encrypt_with_application_secret(*cipher, bytes("same"));
  auto b = encrypt_with_application_secret(*cipher, bytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(decrypt_with_application_secret(*cipher, *b), bytes("same"));
}

TEST_F(ApplicationSecret, DamagedOrShortValuesAreInvalid) {
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto sealed = encrypt_with_application_secret(*cipher, bytes("abc"));
  ASSERT_TRUE(sealed);
  for (std::size_t length : {0u, 11u, 12u, 27u}) {
    std::vector<std::uint8_t> shortened(sealed->begin(), sealed->begin() + std::min(length, sealed->size()));
    auto opened = decrypt_with_application_secret(*cipher, shortened);
    ASSERT_FALSE(opened) << length;
    EXPECT_EQ(opened.error().kind, PersistenceErrorKind::InvalidCiphertext);
  }
  for (std::size_t at = 0; at < sealed->size(); ++at) {
    auto flipped = *sealed;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(decrypt_with_application_secret(*cipher, flipped)) << at;
  }
}

TEST_F(ApplicationSecret, AnotherInstallationCannotRead) {
  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto sealed = encrypt_with_application_secret(*cipher, bytes("abc"));
  ASSERT_TRUE(sealed);
  ::brellix::testing::TempDir other_dir;
  auto other = open_and_migrate_main_database(other_dir.path() / "main.sqlite");
  ASSERT_TRUE(other);
  auto other_cipher = get_application_cipher(*other);
  ASSERT_TRUE(other_cipher);
  auto opened = decrypt_with_application_secret(*other_cipher, *sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, PersistenceErrorKind::InvalidCiphertext);
}

TEST_F(ApplicationSecret, WrongSizedSecretIsRefused) {
  for (int size : {31, 33}) {
    exec("DELETE FROM application_secrets");
    exec(
        "INSERT INTO application_secrets (name, secret, created_at) VALUES ('application-secret-v1', "
        "randomblob(" +
        std::to_string(size) + "), 0)");
    auto cipher = get_application_cipher(database_);
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error().kind, PersistenceErrorKind::InvalidStoredSecret);
    EXPECT_EQ(int_of("SELECT length(secret) FROM application_secrets"), size);
  }
}

}  // namespace
}  // namespace brellix::persistence

// The generated-password switch and secret in their singleton row.
#include "persistence/accounts/generated_password_settings.h"

#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/application_secret.h"

namespace brellix::persistence {
namespace {

using GeneratedPasswords = testing::AccountDatabaseTest;

TEST_F(GeneratedPasswords, RowIsCreatedOnFirstNeed) {
  EXPECT_EQ(generated_password_row_exists(database_), false);
  EXPECT_EQ(generated_password_enabled(database_), true);
  auto first = get_or_create_generated_password_secret(database_);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of("SELECT enabled || mark_consented || length(secret_ciphertext) FROM generated_password_settings"),
            "1060");
  EXPECT_EQ(get_or_create_generated_password_secret(database_).value(), *first);

  ASSERT_TRUE(set_generated_password_enabled(database_, false));
  EXPECT_EQ(generated_password_enabled(database_), false);
  EXPECT_EQ(get_or_create_generated_password_secret(database_).value(), *first);
}

TEST_F(GeneratedPasswords, DisablingAnEmptyTableCreatesTheRow) {
  ASSERT_TRUE(set_generated_password_enabled(database_, false));
  EXPECT_EQ(generated_password_row_exists(database_), true);
  EXPECT_EQ(generated_password_enabled(database_), false);
}

TEST_F(GeneratedPasswords, ReplaceAndBadSecrets) {
  for (std::size_t size : {31u, 33u}) {
    EXPECT_EQ(replace_generated_password_secret(database_, std::vector<std::uint8_t>(size, 7)).error().kind,
              PersistenceErrorKind::InvalidStoredSecret);
  }
  EXPECT_EQ(generated_password_row_exists(database_), false);
  std::array<std::uint8_t, 32> next{};
  next.fill(9);
  ASSERT_TRUE(replace_generated_password_secret(database_, next));
  EXPECT_EQ(get_or_create_generated_password_secret(database_).value(), next);

  auto cipher = get_application_cipher(database_);
  ASSERT_TRUE(cipher);
  auto short_secret = encrypt_with_application_secret(*cipher, std::vector<std::uint8_t>(16, 1));
  ASSERT_TRUE(short_secret);
  auto c = connect();
  auto update = c.prepare("UPDATE generated_password_settings SET secret_ciphertext = ?1");
  ASSERT_TRUE(update && update->bind_blob(1, *short_secret) && update->run());
  EXPECT_EQ(get_or_create_generated_password_secret(database_).error().kind, PersistenceErrorKind::InvalidStoredSecret);
  exec("UPDATE generated_password_settings SET secret_ciphertext = x'00'");
  EXPECT_EQ(set_generated_password_enabled(database_, true).error().kind, PersistenceErrorKind::InvalidCiphertext);
}

}  // namespace
}  // namespace brellix::persistence

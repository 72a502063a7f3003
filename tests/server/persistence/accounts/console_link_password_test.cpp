// The console user's link password in its settings section: the default
// while none is stored, a stored one read back (also over a new handle, as
// after a restart), kept encrypted, and refused texts that change nothing.
#include "persistence/accounts/console_link_password.h"

#include <gtest/gtest.h>

#include <string>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

class ConsoleLinkPasswordTest : public testing::AccountDatabaseTest {};

TEST_F(ConsoleLinkPasswordTest, DefaultUntilStoredThenTheStoredOneEncrypted) {
  EXPECT_EQ(read_console_link_password(database_).value(), "quay_ledgers");

  ASSERT_TRUE(save_console_link_password(database_, "harbour-7!", "admin"));
  EXPECT_EQ(read_console_link_password(database_).value(), "harbour-7!");
  const std::string stored = text_of("SELECT json_value FROM app_settings WHERE section = 'console_link'");
  EXPECT_EQ(stored.find("harbour-7!"), std::string::npos) << stored;
  EXPECT_EQ(int_of("SELECT revision FROM app_settings WHERE section = 'console_link'"), 1);

  ASSERT_TRUE(save_console_link_password(database_, "second", "admin"));
  EXPECT_EQ(int_of("SELECT revision FROM app_settings WHERE section = 'console_link'"), 2);
  auto reopened = open_and_migrate_main_database(dir_.path() / "main.sqlite");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(read_console_link_password(*reopened).value(), "second");
}

TEST_F(ConsoleLinkPasswordTest, ATextThatCannotTravelAsOneFieldIsRefused) {
  ASSERT_TRUE(save_console_link_password(database_, "kept", "admin"));
  const std::string kRefused[] = {"", "two words", "quo\"te", "tab\there", std::string(65, 'a'), "caf\xc3\xa9",
                                  std::string("nul\0x", 5)};
  for (const auto& password : kRefused) {
    auto saved = save_console_link_password(database_, password, "admin");
    ASSERT_FALSE(saved) << password;
    EXPECT_EQ(saved.error().kind, PersistenceErrorKind::InvalidAccountInput) << password;
  }
  EXPECT_TRUE(valid_console_link_password(std::string(64, '~')));
  EXPECT_EQ(read_console_link_password(database_).value(), "kept");
}

TEST_F(ConsoleLinkPasswordTest, AStoredValueThatDoesNotDecryptIsAnErrorNotTheDefault) {
  exec(R"(INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES )"
       R"(('console_link', 1, '{"passwordCiphertext":"AAAA"}', 'now', 'test'))");
  auto read = read_console_link_password(database_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, PersistenceErrorKind::InvalidCiphertext);
}

}  // namespace
}  // namespace brellix::persistence

#include "bootstrap/recovery_mailer.h"

#include <gtest/gtest.h>

#include "persistence/accounts/registration.h"
#include "persistence/main_database.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

// The reissue mail answers login authentication's outcome bytes: the store's
// answers in their order, before any mail is attempted where it can tell.
TEST(RecoveryMailerTest, AnswersTheStoresOutcomeBytes) {
  testing::TempDir temp;
  auto database = persistence::open_and_migrate_main_database(temp.path() / "main.sqlite");
  ASSERT_TRUE(database);
  persistence::AccountRegistration account;
  account.level = 1;
  account.username = "Wren";
  account.password = "wrenpw12";
  account.created_by = "test";
  account.last_set_by = "test";
  account.new_id[0] = 0x42;
  account.new_id[15] = 7;
  ASSERT_TRUE(persistence::register_account(*database, account));

  auto mailer = make_recovery_mailer(*database, settings::ProtocolLocale::En);
  const registry::PasswordHasher unused;
  auto reissue = [&](std::string target, registry::UserLevel requester_level) {
    registry::PasswordReissueRequest request;
    request.target_name = std::move(target);
    request.requester_name = "boss";
    request.requester_level = requester_level;
    request.english = true;
    request.now = 1'767'225'600;
    return mailer->mail_password_reissue(request, unused);
  };
  EXPECT_EQ(reissue("nobody", 4), 1);  // no such registered account
  EXPECT_EQ(reissue("wren", 4), 3);    // no recovery address stored
}

}  // namespace
}  // namespace brellix::bootstrap

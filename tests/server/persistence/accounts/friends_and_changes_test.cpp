// Friends, unregistration, the user's own password change and the account
// reads of link synchronisation.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/friends.h"
#include "persistence/accounts/link_reads.h"
#include "persistence/accounts/password_change.h"
#include "persistence/accounts/registered_accounts.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class AccountChanges : public testing::AccountDatabaseTest {
 protected:
  LoginPasswordCheck login(const Blob& id, std::string_view password) {
    return verify_login_password(database_, id, password).value_or(LoginPasswordCheck::Mismatch);
  }
  std::string link_state() {
    return text_of(
        "SELECT password_kind || '|' || credential_encoding || '|' || hex(password_ciphertext) || '|' || "
        "last_seen FROM users JOIN user_link_sync ON user_id = id");
  }
};

TEST_F(AccountChanges, Friends) {
  const Blob bob = register_user("Bob", "pw", 1);
  const Blob amy = register_user("amy", "pw", 2);
  EXPECT_EQ(set_friend_account(database_, bob, true), true);
  EXPECT_EQ(set_friend_account(database_, bob, true), false);
  EXPECT_EQ(set_friend_account(database_, amy, false), false);
  EXPECT_EQ(set_friend_account(database_, amy, true), true);
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 2);
  EXPECT_EQ(list_friend_names(database_).value(), (std::vector<std::string>{"amy", "Bob"}));
  EXPECT_EQ(is_friend_account(database_, bob), true);

  ASSERT_TRUE(unregister_account(database_, bob));
  EXPECT_EQ(list_friend_names(database_).value(), std::vector<std::string>{"amy"});
  EXPECT_EQ(is_friend_account(database_, bob), false);
  EXPECT_EQ(int_of("SELECT count(*) FROM friend_accounts"), 2);  // the mark outlives the registration
  EXPECT_EQ(set_friend_account(database_, bob, false).error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(is_friend_account(database_, blob_of(account_id(9))), false);
}

TEST_F(AccountChanges, Unregistration) {
  const Blob id = register_user("Bob", "pw", 1);
  exec(
      "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) SELECT id, 'a@b.c', 0, 't' FROM "
      "users");
  exec(
      "INSERT INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) SELECT id, 0.5, 1, 0 FROM "
      "users");
  const std::uint64_t clock = database_.auth_revision_clock->value;
  ASSERT_TRUE(unregister_account(database_, id));
  EXPECT_EQ(int_of("SELECT present FROM registration_presence"), 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM account_recovery_emails") + int_of("SELECT count(*) FROM user_online_rates"),
            0);
  EXPECT_EQ(int_of("SELECT count(*) FROM point_accounts"), 1);
  EXPECT_EQ(unregister_account(database_, id).error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(unregister_account(database_, blob_of(account_id(9))).error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(database_.auth_revision_clock->value.load(), clock + 6);
}

TEST_F(AccountChanges, OrdinaryPasswordChange) {
  const Blob id = register_user("Bob", "old", 1);
  exec("UPDATE users SET password_kind = 'generated'");
  exec(
      "INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, expires_at, issued_by) SELECT id, "
      "'h', 1, 2, 't' FROM users");
  const auto before = link_state();
  EXPECT_EQ(change_registered_password(database_, id, "old", false), true);
  EXPECT_EQ(link_state(), before);
  EXPECT_EQ(change_registered_password(database_, id, "new\x80", false), false);
  EXPECT_EQ(login(id, "new\x80"), LoginPasswordCheck::Match);
  EXPECT_EQ(text_of("SELECT password_kind || last_set_by FROM users JOIN user_link_sync ON user_id = id"),
            "normalpassword-reset");
  EXPECT_EQ(int_of("SELECT count(*) FROM password_reissue_pending"), 1);  // a reissue stays pending
  EXPECT_TRUE(change_registered_password(database_, id, std::string(1024, 'p'), false));
  for (std::string bad : {std::string(1025, 'p'), std::string("a\tb"), std::string("a\x7f")}) {
    EXPECT_EQ(change_registered_password(database_, id, bad, false).error().kind,
              PersistenceErrorKind::InvalidPassword);
  }
  EXPECT_EQ(change_registered_password(database_, blob_of(account_id(9)), "x", false).error().kind,
            PersistenceErrorKind::AccountNotFound);
}

TEST_F(AccountChanges, EncodedAccountsAndOnlyIfUnset) {
  const Blob encoded = register_user("Enc", slavanap_encode_password("pw"), 1, /*encoded=*/true);
  EXPECT_EQ(change_registered_password(database_, encoded, "pw", false), true);
  EXPECT_EQ(change_registered_password(database_, encoded, "fresh", true), true);  // a password is set
  EXPECT_EQ(login(encoded, "pw"), LoginPasswordCheck::Match);

  const Blob unset = register_user("Unset", slavanap_encode_password(""), 2, /*encoded=*/true);
  EXPECT_EQ(change_registered_password(database_, unset, "fresh", true), false);
  EXPECT_EQ(login(unset, "fresh"), LoginPasswordCheck::Match);
  EXPECT_EQ(text_of("SELECT credential_encoding FROM user_link_sync WHERE user_id = (SELECT id FROM users WHERE "
                    "username = 'Unset')"),
            "raw");
}

TEST_F(AccountChanges, LinkReads) {
  const Blob bob = register_user("bob", "pw", 1);
  register_user("Amy", "pw", 2);
  const Blob cy = register_user("cy", "pw", 3);
  exec("UPDATE user_link_sync SET last_seen = 4000000000");
  exec(
      "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) SELECT id, 'b@b.c', 0, 't' "
      "FROM users WHERE username = 'bob'");

  auto first = touch_registered_account(database_, AccountRef{std::string("BOB")});
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->record.last_seen, 4000000001);
  EXPECT_EQ((*first)->recovery_email, "b@b.c");
  auto second = touch_registered_account(database_, AccountRef{bob});
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->record.last_seen, 4000000002);
  EXPECT_FALSE((*touch_registered_account(database_, AccountRef{std::string("amy")}))->recovery_email);

  exec("UPDATE registration_presence SET present = 0 WHERE user_id = (SELECT id FROM users WHERE username = 'cy')");
  EXPECT_FALSE(touch_registered_account(database_, AccountRef{std::string("cy")}).value().has_value());
  EXPECT_FALSE(touch_registered_account(database_, AccountRef{std::string("nobody")}).value().has_value());
  EXPECT_EQ(int_of("SELECT last_seen FROM user_link_sync WHERE user_id = (SELECT id FROM users WHERE username = 'cy')"),
            4000000000);
  EXPECT_FALSE(find_registered_account_by_id(database_, cy).value().has_value());
  EXPECT_EQ(find_registered_account_by_id(database_, bob).value()->username, "bob");

  EXPECT_EQ(list_registered_accounts_for_sync(database_, 1).error().kind, PersistenceErrorKind::InvalidSchema);
  auto listed = list_registered_accounts_for_sync(database_, 2);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).username, "Amy");
  EXPECT_EQ(listed->at(1).username, "bob");

  auto balances = read_point_balances(database_);
  ASSERT_TRUE(balances);
  EXPECT_EQ(balances->size(), 3u);
  EXPECT_EQ(balances->at(account_id(1)), 10);
  exec("DELETE FROM point_accounts");
  EXPECT_TRUE(read_point_balances(database_)->empty());

  EXPECT_EQ(registered_snapshot_limit(0), 4100);
  EXPECT_EQ(registered_snapshot_limit(10), 4136);
  EXPECT_EQ(registered_snapshot_limit(1'000'000), 65535);
}

}  // namespace
}  // namespace brellix::persistence

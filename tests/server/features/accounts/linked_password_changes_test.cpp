// A remote user's own new password (701): it reaches the account here only
// when the remote user proved the account's password; otherwise only the
// remote user's own credential changes.
#include <gtest/gtest.h>

#include "features/accounts/linked_account_changes.h"
#include "persistence/accounts/credential_encoding.h"
#include "persistence/accounts/registration.h"
#include "testkit/linked_rules_fixture.h"

namespace brellix::features::testing {
namespace {

class LinkedPasswordChangesTest : public LinkedRulesTest {
 protected:
  void add_account_with_password(std::string name, std::string password) {
    persistence::AccountRegistration request;
    request.username = std::move(name);
    request.level = 1;
    request.password = std::move(password);
    request.new_id[0] = 0x42;
    request.created_by = "test";
    request.last_set_by = "test";
    ASSERT_TRUE(persistence::register_account(*database_, request));
  }
  bool password_verifies(std::string_view name, std::string_view password) {
    auto verified = run(login_auth_->verify_account_password(name, password));
    return verified && *verified;
  }
  Out own_password(std::string_view payload) {
    return apply(run_relayed_own_password, Kind::Wrapped, 701, payload);
  }
};

TEST_F(LinkedPasswordChangesTest, OwnPasswordReachesTheAccountOnlyWhenTheRemoteUserProvedIt) {
  add_account_with_password("alice", "oldpass1");
  registry::RemoteUserRecord impostor;
  impostor.nick = "alice";
  impostor.level = 1;
  impostor.route_id = kRoute;
  impostor.link_generation = kGeneration;
  impostor.credential = registry::make_secret(persistence::slavanap_encode_password("guessed"));
  ASSERT_TRUE(remote_users_->register_remote_user(impostor));

  // A guest of the linked server under the account's name: only its own
  // remote credential changes.
  EXPECT_EQ(own_password("alice takeover"), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "oldpass1"));
  EXPECT_FALSE(password_verifies("alice", "takeover"));
  auto record = remote_users_->lookup_remote_user("alice");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->credential->view(), persistence::slavanap_encode_password("takeover"));

  // The account's holder, whose announced credential is the account's own.
  ASSERT_EQ(remote_users_->replace_remote_user_credential("alice", {kGeneration, kRoute},
                                                          persistence::slavanap_encode_password("oldpass1")),
            1);
  EXPECT_EQ(own_password("alice newpass2"), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "newpass2"));

  // Control bytes and over-long passwords change nothing.
  EXPECT_EQ(own_password("alice bad\tpass"), Out::Handled);
  EXPECT_EQ(own_password("alice " + std::string(1025, 'x')), Out::Handled);
  EXPECT_TRUE(password_verifies("alice", "newpass2"));
}

}  // namespace
}  // namespace brellix::features::testing

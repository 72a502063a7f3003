#include "features/accounts/password_claims.h"

#include <gtest/gtest.h>

#include "persistence/accounts/link_accounts.h"
#include "persistence/accounts/registered_accounts.h"
#include "runtime/queue.h"
#include "testkit/database_runtime_fixture.h"

namespace brellix::features {
namespace {

class PasswordClaimsTest : public testing::HandlersTest {
 protected:
  features::CommandRuntime claim_runtime() {
    auto rt = runtime();
    rt.reply_lines = lines_tx_;
    return rt;
  }

  // An account without a password: the encoded empty one.
  void add_unset_account(std::string name, std::uint8_t id_byte) {
    add_account(std::move(name), 1, id_byte);
    ASSERT_TRUE(persistence::clear_account_password(*database_, id_of(id_byte), "test"));
  }

  static registry::AccountId id_of(std::uint8_t id_byte) {
    registry::AccountId id{};
    id[0] = 0x42;
    id[15] = id_byte;
    return id;
  }

  persistence::LoginPasswordCheck check(std::uint8_t id_byte, std::string_view password) {
    registry::AccountId id{};
    id[0] = 0x42;
    id[15] = id_byte;
    return persistence::verify_login_password(*database_, id, password).value();
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto line = lines_rx_.try_receive()) out.push_back(std::move(*line));
    return out;
  }

  std::string claim(std::string name, std::string password, PasswordClaimKind kind) {
    auto rt = claim_runtime();
    ::testing::internal::CaptureStderr();
    run(password_claim(rt, std::move(name), registry::make_secret(password), kind));
    return ::testing::internal::GetCapturedStderr();
  }

  std::pair<runtime::UnboundedSender<std::string>, runtime::QueueReceiver<std::string>> queue_ =
      runtime::make_unbounded_queue<std::string>();
  runtime::UnboundedSender<std::string> lines_tx_ = queue_.first;
  runtime::QueueReceiver<std::string>& lines_rx_ = queue_.second;
};

TEST_F(PasswordClaimsTest, ANullPasswordAccountTakesTheTypedPasswordOnce) {
  add_unset_account("Alice", 1);
  ASSERT_EQ(check(1, "typed-pw"), persistence::LoginPasswordCheck::PasswordUnset);
  EXPECT_EQ(claim("alice", "typed-pw", PasswordClaimKind::NullPassword), "");
  EXPECT_EQ(check(1, "typed-pw"), persistence::LoginPasswordCheck::Match);
  EXPECT_EQ(lines(), std::vector<std::string>{"alice"});

  // Once set, a second claim leaves it alone and tells nobody.
  EXPECT_EQ(claim("alice", "other-pw", PasswordClaimKind::NullPassword), "");
  EXPECT_EQ(check(1, "typed-pw"), persistence::LoginPasswordCheck::Match);
  EXPECT_TRUE(lines().empty());
}

TEST_F(PasswordClaimsTest, ACryptidClaimReplacesTheImportedPassword) {
  add_account("bob", 1, 2);
  ASSERT_TRUE(persistence::set_account_password(*database_, id_of(2), "imported", "test"));
  EXPECT_EQ(claim("bob", "fresh-pw", PasswordClaimKind::Cryptid), "");
  EXPECT_EQ(check(2, "fresh-pw"), persistence::LoginPasswordCheck::Match);
  EXPECT_EQ(lines(), std::vector<std::string>{"bob"});
}

TEST_F(PasswordClaimsTest, FailuresAreOneLineByVariantAndClassAndTellTheUserNothing) {
  add_unset_account("carol", 3);
  struct Case {
    std::string name;
    std::string password;
    PasswordClaimKind kind;
    std::string line;
  };
  const Case cases[] = {
      {"nobody", "pw", PasswordClaimKind::NullPassword, "BRELLIX_NULL_PASSWORD_CLAIM_DEGRADED account-state\n"},
      {"nobody", "pw", PasswordClaimKind::Cryptid, "BRELLIX_TOLVANE_CRYPTID_CLAIM_DEGRADED account-state\n"},
      {"carol", "bad\x01pw", PasswordClaimKind::NullPassword,
       "BRELLIX_NULL_PASSWORD_CLAIM_DEGRADED invalid-password\n"},
      {"carol", "bad\x01pw", PasswordClaimKind::Cryptid, "BRELLIX_TOLVANE_CRYPTID_CLAIM_DEGRADED invalid-password\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claim(c.name, c.password, c.kind), c.line) << c.name;
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(check(3, "pw"), persistence::LoginPasswordCheck::PasswordUnset);

  // Without login authentication the claim is an infrastructure failure.
  auto rt = claim_runtime();
  rt.login_auth.reset();
  ::testing::internal::CaptureStderr();
  run(password_claim(rt, "carol", registry::make_secret("pw"), PasswordClaimKind::NullPassword));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_NULL_PASSWORD_CLAIM_DEGRADED infrastructure\n");
}

}  // namespace
}  // namespace brellix::features

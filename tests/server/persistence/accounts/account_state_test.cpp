// Enabled flag, cloak and muzzle bits, the stored user mode, levels, and the
// authentication revision guard around each write.
#include "persistence/accounts/account_state.h"

#include <gtest/gtest.h>

#include "account_fixture.h"

namespace brellix::persistence {
namespace {

using testing::account_id;
using testing::blob_of;

class AccountState : public testing::AccountDatabaseTest {
 protected:
  void SetUp() override {
    AccountDatabaseTest::SetUp();
    alice_ = register_user("Alice", "pw", 1);
  }
  std::int64_t bits() { return int_of("SELECT state_bits FROM user_link_sync"); }
  std::uint64_t clock() const { return database_.auth_revision_clock->value; }
  Blob alice_;
};

TEST_F(AccountState, CloakAndMuzzleTouchOnlyTheirBits) {
  exec("UPDATE user_link_sync SET state_bits = 4611686018427387904 + 2");  // an uninterpreted bit and a mode bit
  const auto before = clock();
  ASSERT_TRUE(set_cloak_state(database_, alice_, true));
  EXPECT_EQ(bits(), 4611686018427387904 + 2 + 8);
  EXPECT_EQ(compare_and_set_muzzle(database_, alice_, true, false), false);  // not muzzled yet
  EXPECT_EQ(bits(), 4611686018427387904 + 2 + 8);
  EXPECT_EQ(compare_and_set_muzzle(database_, alice_, false, true), true);
  EXPECT_EQ(bits(), 4611686018427387904 + 2 + 8 + 1);
  EXPECT_EQ(compare_and_set_muzzle(database_, alice_, true, false), true);
  ASSERT_TRUE(set_cloak_state(database_, alice_, false));
  EXPECT_EQ(bits(), 4611686018427387904 + 2);
  EXPECT_EQ(clock(), before + 10);

  exec("UPDATE registration_presence SET present = 0");
  auto missing = set_cloak_state(database_, alice_, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(compare_and_set_muzzle(database_, alice_, false, true), false);
  EXPECT_EQ(clock(), before + 14);
}

TEST_F(AccountState, UserModeReplacesOnlyModeBits) {
  exec("UPDATE user_link_sync SET state_bits = 1 + 8 + 524288 + 16");
  ASSERT_TRUE(store_user_mode_state(database_, alice_, 0x6, true));
  EXPECT_EQ(bits(), 1 + 8 + 524288 + 6);
  EXPECT_EQ(text_of("SELECT generic_wallop_preference FROM user_state"), "hidden");
  const auto before = clock();
  for (std::uint64_t mode : {0x8ull, 0x80000ull, 0x40000000ull}) {
    auto refused = store_user_mode_state(database_, alice_, mode, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PersistenceErrorKind::InvalidStoredAccount);
  }
  EXPECT_EQ(clock(), before);
  auto missing = store_user_mode_state(database_, blob_of(account_id(9)), 0x2, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(clock(), before + 2);
}

TEST_F(AccountState, LevelChangesOnlyFromTheLevelSeen) {
  ASSERT_TRUE(set_registered_user_level(database_, alice_, 1, 3, "op"));
  EXPECT_EQ(read_registered_user_level(database_, alice_).value(), 3);
  EXPECT_EQ(text_of("SELECT last_set_by FROM user_link_sync"), "op");
  auto stale = set_registered_user_level(database_, alice_, 1, 4, "other");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, PersistenceErrorKind::AccountNotFound);
  EXPECT_EQ(read_registered_user_level(database_, alice_).value(), 3);
  EXPECT_EQ(text_of("SELECT last_set_by FROM user_link_sync"), "op");
  for (std::string_view set_by : {"", "a\tb"}) {
    auto refused = set_registered_user_level(database_, alice_, 3, 4, set_by);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, PersistenceErrorKind::InvalidAccountInput);
  }
  EXPECT_EQ(read_registered_user_level(database_, blob_of(account_id(9))).value(), std::nullopt);
  exec("PRAGMA ignore_check_constraints = 1; UPDATE users SET level = 6");
  auto invalid = read_registered_user_level(database_, alice_);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, PersistenceErrorKind::InvalidStoredAccount);
}

TEST_F(AccountState, ExhaustedClockRefusesEveryGuardedWrite) {
  const std::uint64_t last = ~std::uint64_t{0} - 1;
  database_.auth_revision_clock->value = last;
  EXPECT_EQ(set_cloak_state(database_, alice_, true).error().kind, PersistenceErrorKind::AuthRevisionClockExhausted);
  EXPECT_EQ(compare_and_set_muzzle(database_, alice_, false, true).error().kind,
            PersistenceErrorKind::AuthRevisionClockExhausted);
  EXPECT_EQ(store_user_mode_state(database_, alice_, 2, false).error().kind,
            PersistenceErrorKind::AuthRevisionClockExhausted);
  EXPECT_EQ(set_registered_user_level(database_, alice_, 1, 2, "op").error().kind,
            PersistenceErrorKind::AuthRevisionClockExhausted);
  EXPECT_EQ(clock(), last);
  EXPECT_EQ(bits(), 0);
}

}  // namespace
}  // namespace brellix::persistence

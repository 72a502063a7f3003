#include "registry/compatibility_login.h"

#include <gtest/gtest.h>

#include "persistence/accounts/tolvane_cryptid.h"
#include "persistence/migrations.h"
#include "testkit/temp_dir.h"

namespace brellix::registry {
namespace {

// The login's view of the compatibility: the switch and key as stored at
// each call, and a key that cannot be read refused with a line.
TEST(CompatibilityLoginTest, FollowsTheStoredSwitchAndRefusesAnUnreadableKey) {
  brellix::testing::TempDir dir;
  auto database = persistence::open_and_migrate_main_database(dir.path() / "main.sqlite");
  ASSERT_TRUE(database);
  const CompatibilityLogin login(*database);
  const std::string cryptid = *persistence::compute_tolvane_cryptid("Alice", "old-key");

  EXPECT_FALSE(login.accepts("Alice", cryptid));
  ASSERT_TRUE(persistence::write_tolvane_compat_settings(*database, true, "old-key", "admin"));
  EXPECT_TRUE(login.accepts("Alice", cryptid));
  EXPECT_FALSE(login.accepts("Alice", "not-the-cryptid"));
  EXPECT_FALSE(login.accepts("Bob", cryptid));
  ASSERT_TRUE(persistence::write_tolvane_compat_settings(*database, false, std::nullopt, "admin"));
  EXPECT_FALSE(login.accepts("Alice", cryptid));

  auto connection = persistence::open_main_database(*database);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute(
      "UPDATE app_settings SET json_value = '{\"cryptidLoginEnabled\":true,\"cryptidKey\":\"AAAA\"}' "
      "WHERE section = 'tolvane_compat'"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(login.accepts("Alice", cryptid));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_TOLVANE_CRYPTID_DEGRADED error_id=storage\n");
}

}  // namespace
}  // namespace brellix::registry

// The console user's link password at start: the stored one is what linked
// servers receive for the console user; without one, the default.
#include <gtest/gtest.h>

#include "bootstrap/open_nap_service.h"
#include "console_channel_view/console_session_cell.h"
#include "persistence/accounts/console_link_password.h"
#include "registry/link_users.h"
#include "runtime/scheduler.h"
#include "started_service_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

class ConsoleLinkPasswordAtStart : public testing::StartedServiceTest {
 protected:
  // The password text of the console user's link record.
  std::string linked_console_password() {
    auto console = service_->services().console->snapshot();
    if (!console) return "<no console>";
    auto record = registry::link_user_record_of_name(*service_->services().registry, console->name);
    return record && *record ? (*record)->password_text : std::string("<none>");
  }

};

TEST_F(ConsoleLinkPasswordAtStart, TheStoredPasswordIsTheConsolesLinkPassword) {
  ASSERT_TRUE(persistence::save_console_link_password(database_, "berth-19", "test"));
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_);
  EXPECT_EQ(linked_console_password(), "berth-19");
}

TEST_F(ConsoleLinkPasswordAtStart, WithoutOneTheDefaultHolds) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(service_);
  EXPECT_EQ(linked_console_password(), "quay_ledgers");
}

}  // namespace
}  // namespace brellix::bootstrap

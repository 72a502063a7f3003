// The console user's link password at start: the stored one is what linked
// servers receive for the console user; without one, the default.
#include <gtest/gtest.h>

#include "bootstrap/open_nap_service.h"
#include "console_channel_view/console_session_cell.h"
#include "persistence/accounts/console_link_password.h"
#include "registry/link_users.h"
#include "runtime/scheduler.h"
#include "service_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

class ConsoleLinkPasswordAtStart : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = testing::prepare_listener_database(dir_.path(), testing::free_loopback_port());
  }
  void TearDown() override {
    if (service_) (void)scheduler_.block_on(stop_open_nap_service(*service_));
  }
  void start() {
    ServiceInputs inputs;
    inputs.executor = scheduler_.executor();
    inputs.clock = &scheduler_.clock();
    inputs.pool = &scheduler_.blocking_pool();
    inputs.database = database_;
    inputs.data_root = dir_.path();
    inputs.processors = 2;
    inputs.temp_directory = temp_.path();
    auto started = scheduler_.block_on(start_open_nap_service(inputs));
    ASSERT_TRUE(started && *started);
    service_.emplace(std::move(**started));
  }
  // The password text of the console user's link record.
  std::string linked_console_password() {
    auto console = service_->services().console->snapshot();
    if (!console) return "<no console>";
    auto record = registry::link_user_record_of_name(*service_->services().registry, console->name);
    return record && *record ? (*record)->password_text : std::string("<none>");
  }

  testing::TempDir dir_;
  testing::TempDir temp_;
  persistence::MainDatabase database_;
  runtime::Scheduler scheduler_;
  std::optional<OpenNapService> service_;
};

TEST_F(ConsoleLinkPasswordAtStart, TheStoredPasswordIsTheConsolesLinkPassword) {
  ASSERT_TRUE(persistence::save_console_link_password(database_, "berth-19", "test"));
  start();
  ASSERT_TRUE(service_);
  EXPECT_EQ(linked_console_password(), "berth-19");
}

TEST_F(ConsoleLinkPasswordAtStart, WithoutOneTheDefaultHolds) {
  start();
  ASSERT_TRUE(service_);
  EXPECT_EQ(linked_console_password(), "quay_ledgers");
}

}  // namespace
}  // namespace brellix::bootstrap

// A link supervisor over a store with one enabled row whose server never
// answers (nothing listens on its port), on a one-thread scheduler; stopped
// when the test ends.
#pragma once

#include <gtest/gtest.h>

#include "links/supervision/link_supervisor.h"
#include "runtime/scheduler.h"
#include "server/links/link_store_fixture.h"

namespace brellix::links::testing {

class SupervisorTest : public LinkStoreTest {
 protected:
  void SetUp() override {
    LinkStoreTest::SetUp();
    // The row takes no redirected clients.
    auto row = server("beta.test", 1);
    row.lan_override_ip = "127.0.0.1";
    row.redirect_target = false;
    ASSERT_TRUE(add_linked_server(repo_, row, true));
    LinkSupervisionInputs inputs;
    inputs.database = database_;
    inputs.repository = repo_;
    inputs.clock = &scheduler_.clock();
    inputs.pool = &scheduler_.blocking_pool();
    inputs.server_name = "alpha.test";
    inputs.ports = {8888};
    inputs.console_name = "op";
    inputs.remote_users = remote_;
    inputs.random = [] { return std::uint16_t{41}; };
    supervisor_ = LinkSupervisor::start(std::move(inputs), scheduler_.executor());
    ASSERT_TRUE(supervisor_->runtime()->local_identity);  // not the degraded runtime
  }
  void TearDown() override {
    if (supervisor_) {
      EXPECT_TRUE(scheduler_.block_on(supervisor_->stop(std::chrono::seconds(5))).value());
    }
  }

  runtime::Scheduler scheduler_{runtime::Scheduler::Options{1, {}}};
  std::shared_ptr<registry::RemoteUserTable> remote_ = registry::RemoteUserTable::create();
  std::shared_ptr<LinkSupervisor> supervisor_;
};

}  // namespace brellix::links::testing

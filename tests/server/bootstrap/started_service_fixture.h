// A test that starts the OpenNap service over a data root of its own (one
// free loopback listener), and stops it at the end if it was started.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "bootstrap/open_nap_service.h"
#include "runtime/scheduler.h"
#include "service_fixture.h"
#include "testkit/temp_dir.h"

namespace brellix::testing {

class StartedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = prepare_listener_database(dir_.path(), free_loopback_port());
  }
  void TearDown() override {
    if (service_) (void)scheduler_.block_on(bootstrap::stop_open_nap_service(*service_));
  }
  // Starts the service; a test checks the start with ASSERT_NO_FATAL_FAILURE.
  void start() {
    bootstrap::ServiceInputs inputs;
    inputs.executor = scheduler_.executor();
    inputs.clock = &scheduler_.clock();
    inputs.pool = &scheduler_.blocking_pool();
    inputs.database = database_;
    inputs.data_root = dir_.path();
    inputs.processors = 2;
    inputs.temp_directory = temp_.path();
    auto started = scheduler_.block_on(bootstrap::start_open_nap_service(inputs));
    ASSERT_TRUE(started && *started);
    service_.emplace(std::move(**started));
  }

  TempDir dir_;
  TempDir temp_;
  persistence::MainDatabase database_;
  runtime::Scheduler scheduler_;
  std::optional<bootstrap::OpenNapService> service_;
};

}  // namespace brellix::testing

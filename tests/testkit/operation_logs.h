// An operation log kept in a folder of the test's own, for tests that look
// at what a component records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "observability/operation_log.h"

namespace brellix::testing {

// A log whose file and store live under `dir`; null (with a failure) when it
// could not start.
inline std::shared_ptr<observability::OperationLog> start_operation_log_in(const std::filesystem::path& dir) {
  observability::OperationLogConfig config;
  config.logs_dir = dir / "logs";
  config.run_dir = dir / "run";
  auto log = observability::OperationLog::start(std::move(config));
  EXPECT_TRUE(log) << (log ? "" : observability::describe(log.error()));
  return log ? *log : nullptr;
}

}  // namespace brellix::testing

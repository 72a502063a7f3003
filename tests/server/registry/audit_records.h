// The audit sink of the login tests over a real operation log in a folder of
// the test's own, and the audit records it holds, oldest first, each as
// "actor action target outcome".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "observability/operation_log.h"
#include "registry/login_audit.h"
#include "testkit/operation_logs.h"
#include "testkit/temp_dir.h"

namespace brellix::registry::testing {

struct AuditLog {
  brellix::testing::TempDir dir;
  std::shared_ptr<observability::OperationLog> log = brellix::testing::start_operation_log_in(dir.path());
  std::shared_ptr<LoginAuditSink> sink = std::make_shared<LoginAuditSink>(log);

  std::vector<std::string> records() const {
    std::vector<std::string> out;
    if (!log) return out;
    auto snapshot = log->query_snapshot(std::nullopt, observability::kAllOperationCategories, 1000);
    EXPECT_TRUE(snapshot);
    if (!snapshot) return out;
    for (const auto& text : snapshot->events) {
      const auto event = nlohmann::json::parse(text);
      if (event["messageKey"] != "audit.recorded") continue;
      out.push_back(event["actor"].get<std::string>() + " " + event["action"].get<std::string>() + " " +
                    event["target"].get<std::string>() + " " + event["outcome"].get<std::string>());
    }
    return out;
  }
};

}  // namespace brellix::registry::testing

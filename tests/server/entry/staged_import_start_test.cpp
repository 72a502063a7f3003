// Serve's start-up step for a staged Tolvane import: its event lines, the
// audit row of a failure, and when the start must stop.
#include "entry/import_commands.h"

#include <gtest/gtest.h>

#include "import/tolvane_import.h"
#include "import/tolvane_request.h"
#include "server/persistence/accounts/account_fixture.h"

namespace brellix::entry {
namespace {

namespace fs = std::filesystem;

class StagedImportAtStart : public persistence::testing::AccountDatabaseTest {};

TEST_F(StagedImportAtStart, NothingStagedWritesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(apply_staged_import_at_start(dir_.path(), 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(int_of("SELECT count(*) FROM audit_events"), 0);
}

TEST_F(StagedImportAtStart, AFailureIsReportedRecordedAndTheStartGoesOn) {
  fs::create_directories(dir_.path() / "state");
  brellix::testing::write_file(import::restart_request_path(dir_.path()), "{broken");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(apply_staged_import_at_start(dir_.path(), 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_TOLVANE_IMPORT_FAILED report={\"error\":\"request-format\"}\n");
  EXPECT_FALSE(fs::exists(import::restart_request_path(dir_.path())));
  EXPECT_EQ(text_of("SELECT actor || ' ' || action || ' ' || target || ' ' || outcome || ' ' || details_json "
                    "FROM audit_events"),
            R"(tolvane-import admin.import.tolvane tolvane failure {"error":{"error":"request-format"}})");
}

}  // namespace
}  // namespace brellix::entry

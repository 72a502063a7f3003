#include "entry/resident.h"

#include <gtest/gtest.h>

namespace brellix::entry {
namespace {

TEST(ResidentTest, TheDetailLineIsTheLastFailureLineElseTheLastText) {
  struct Case {
    std::vector<std::string> lines;
    std::string detail;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", "  "}, ""},
      {{"first", "last", ""}, "last"},
      {{R"({"stage":"a"})", "after"}, R"({"stage":"a"})"},
      {{R"({"stage":"a"})", R"({"errorId":"b"})", "x"}, R"({"errorId":"b"})"},
      {{R"({"other":1})", "x"}, "x"},
  };
  for (const auto& item : cases) EXPECT_EQ(pick_failure_detail_line(item.lines), item.detail);
}

TEST(ResidentTest, TheAbnormalExitMessageCarriesTheHintOfItsFailureLine) {
  const std::string message = "Brellix Server stopped with an error (exit code 1).";
  const std::string lock_hint =
      "Another Brellix Server is using the same data folder, or the folder permissions are insufficient.";
  const std::string data_hint =
      "The data folder could not be prepared. Check the folder location, its permissions and its contents.";
  const std::string admin_hint =
      "The admin page could not start listening. Check that no other program is using the same port.";
  struct Case {
    std::string line;
    std::string hint;
  };
  const Case cases[] = {
      {R"({"stage":"acquire-data-root-lock","path":"/d","recovery":"r","source":"s"})", lock_hint},
      {R"({"stage":"open-main-database","path":"/d","recovery":"r","source":"s"})", data_hint},
      {R"({"address":"127.0.0.1:0","stage":"bind-admin"})", admin_hint},
      {R"({"stage":"validate-admin-address","address":"x"})", admin_hint},
      {R"({"stage":"bind-admin","state":"degraded","errorId":"x"})", ""},
      {R"({"stage":"something-else"})", ""},
      {"failed to open persistent storage: database schema is invalid", ""},
  };
  for (const auto& item : cases) {
    const std::string text = abnormal_exit_text("en", 1, {"Brellix Server 1.1.6", item.line});
    const std::string expected = item.hint.empty() ? message + "\n\n" + item.line
                                                   : message + "\n\n" + item.hint + "\n\n" + item.line;
    EXPECT_EQ(text, expected) << item.line;
  }
  EXPECT_EQ(abnormal_exit_text("en", -3, {}), "Brellix Server stopped with an error (exit code -3).");
}

}  // namespace
}  // namespace brellix::entry

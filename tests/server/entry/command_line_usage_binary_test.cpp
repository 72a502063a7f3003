// The usage errors of the built program's command line: each is its plain
// text on standard error, byte for byte, with exit code 2, and none of them
// touches the data root it names.
#include <gtest/gtest.h>

#include "testkit/serve_fixture.h"

namespace brellix::testing {
namespace {

class CommandLineUsageTest : public ServeFixture {};

TEST_F(CommandLineUsageTest, EachUsageErrorIsItsTextWithExitCodeTwo) {
  const std::string root = (dir_.path() / "never-made").string();
  const std::string serve_usage =
      "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind <loopback-address>] "
      "[--shutdown-path <path>] [--restart-exit-code <1-255>]\n";
  const std::string restart_text = "restart exit code must be an integer from 1 to 255\n";
  const std::string shutdown_text = "shutdown path must be a distinct server-relative absolute path\n";
  const std::string reset_usage =
      "unsupported arguments: use reset-admin-password [--data-root <absolute-path>] (removes the admin panel "
      "username and password and sets admin access to this PC only without a password; stop the server that uses "
      "the data root first)\n";
  const std::string import_usage =
      "unsupported arguments: use import-tolvane --source <absolute-path> [--data-root <absolute-path> [--apply]] "
      "(the data root must be initialized by init and not yet served)\n";
  const std::string inventory_usage = "unsupported arguments: use inventory-tolvane --source <absolute-path>\n";
  const std::string init_usage = "unsupported arguments: use init --data-dir <absolute-path>\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const Case cases[] = {
      // The dispatcher.
      {{"--version", "serve"}, "unsupported argument: --version\n"},
      {{"SERVE"}, "unsupported argument: SERVE\n"},
      {{""}, "unsupported argument: \n"},
      {{"serve", "--data-root", "/a\xff"}, "unsupported non-Unicode argument\n"},
      {{"inventory-tolvane", "--source"}, inventory_usage},
      {{"inventory-tolvane", "--source", "relative"}, inventory_usage},
      {{"inventory-tolvane", "--from", "/x"}, inventory_usage},
      // serve.
      {{"serve", "--version"}, serve_usage},
      {{"serve", "--data-root"}, serve_usage},
      {{"serve", "--data-root", root, "--data-root", root}, serve_usage},
      {{"serve", "--port", "1"}, serve_usage},
      {{"serve", "--data-root", "relative/dir"}, "serve data root must be an absolute path\n"},
      {{"serve", "--data-root", "data", "--admin-bind", "127.0.0.1:0"}, "serve data root must be an absolute path\n"},
      {{"serve", "--data-root", root, "--restart-exit-code", "0"}, restart_text},
      {{"serve", "--data-root", root, "--restart-exit-code", "256"}, restart_text},
      {{"serve", "--data-root", root, "--restart-exit-code", "+5"}, restart_text},
      {{"serve", "--data-root", root, "--restart-exit-code", ""}, restart_text},
      {{"serve", "--data-root", root, "--shutdown-path", "stop"}, shutdown_text},
      {{"serve", "--data-root", root, "--shutdown-path", "//stop"}, shutdown_text},
      {{"serve", "--data-root", root, "--shutdown-path", "/api/v1/ready"}, shutdown_text},
      {{"serve", "--data-root", root, "--admin-bind", "localhost:38080"},
       "administration address must be a numeric loopback socket address: localhost:38080\n"},
      // init, import, reset.
      {{"init"}, init_usage},
      {{"init", "--data-root", root}, init_usage},
      {{"import-tolvane", "--source", "relative"}, import_usage},
      {{"import-tolvane", "--source", root, "--apply"}, import_usage},
      {{"reset-admin-password", "--data-root"}, reset_usage},
      {{"reset-admin-password", "--data-root", "relative"}, reset_usage},
  };
  int index = 0;
  for (const auto& item : cases) {
    const auto log = logs_.path() / ("usage-" + std::to_string(index++) + ".log");
    const int pid = run(item.arguments, log);
    ASSERT_GT(pid, 0);
    std::string shown;
    for (const auto& argument : item.arguments) shown += "[" + argument + "] ";
    EXPECT_EQ(wait_exit(pid), 2) << shown;
    EXPECT_EQ(read_file(log), item.text) << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace brellix::testing

#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace brellix::platform {
namespace {

using testing::TempDir;

TEST(AutostartTest, TheExecValueQuotesAndEscapesThePath) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/brellix/brellix-server", R"("/opt/brellix/brellix-server")"},
      {"/home/a b/brellix-server", R"("/home/a b/brellix-server")"},
      {"/x/$HOME/`id`/\"q\"", R"("/x/\\$HOME/\\`id\\`/\\"q\\"")"},
      {"/x/back\\slash", R"("/x/back\\\\slash")"},
  };
  for (const auto& item : cases) EXPECT_EQ(autostart_exec_value(item.program), item.exec) << item.program;
}

TEST(AutostartTest, RegisterCheckAndRemove) {
  TempDir dir;
  const auto entry = dir.path() / "config" / "autostart" / "BrellixServer.desktop";
  const std::filesystem::path program = "/opt/brellix/brellix-server";
  EXPECT_EQ(autostart_status(entry, program).value().registered, false);
  ASSERT_TRUE(register_autostart(entry, program));
  auto status = autostart_status(entry, program);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->registered);
  EXPECT_TRUE(status->matches);
  EXPECT_FALSE(autostart_status(entry, "/elsewhere/brellix-server").value().matches);
  ASSERT_TRUE(unregister_autostart(entry));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(unregister_autostart(entry));  // already gone
}

TEST(AutostartTest, TheValueIsTheEntrysExecLine) {
  TempDir dir;
  const auto entry = dir.path() / "autostart" / "BrellixServer.desktop";
  const std::filesystem::path program = "/opt/brellix/brellix-server";
  EXPECT_EQ(read_autostart_value(entry).value(), std::nullopt);
  ASSERT_TRUE(register_autostart(entry, program));
  EXPECT_EQ(read_autostart_value(entry).value(), std::optional<std::string>(R"("/opt/brellix/brellix-server")"));
  ASSERT_TRUE(unregister_autostart(entry));
  EXPECT_EQ(read_autostart_value(entry).value(), std::nullopt);
  // An entry that starts nothing is not read as a registration.
  testing::write_file(entry, "[Desktop Entry]\nType=Application\n");
  ASSERT_FALSE(read_autostart_value(entry));
  EXPECT_EQ(read_autostart_value(entry).error(), "the autostart entry has no Exec line");
}

TEST(MachineIdTest, OnlyAWellFormedIdentifierIsRead) {
  TempDir dir;
  const auto file = dir.path() / "machine-id";
  EXPECT_FALSE(read_machine_id(file));
  testing::write_file(file, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(read_machine_id(file), "0123456789abcdef0123456789abcdef");
  testing::write_file(file, "not an id\n");
  EXPECT_FALSE(read_machine_id(file));
}

TEST(BrowserTest, TheUrlGoesToXdgOpen) {
  std::vector<std::string> asked;
  auto opened = open_in_browser("http://127.0.0.1:38080/", [&asked](const std::vector<std::string>& argv) {
    asked = argv;
    return std::expected<int, std::string>(42);
  });
  EXPECT_TRUE(opened);
  EXPECT_EQ(asked, (std::vector<std::string>{"xdg-open", "http://127.0.0.1:38080/"}));
  auto failed = open_in_browser("http://x/", [](const std::vector<std::string>&) {
    return std::expected<int, std::string>(std::unexpect, "No such file or directory");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(DurableWriteTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto file = dir.path() / "manifest.json";
  testing::write_file(file, "old content that is longer");
  ASSERT_TRUE(write_file_durably(file, "new"));
  EXPECT_EQ(testing::read_file(file), "new");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_FALSE(write_file_durably(dir.path() / "missing" / "x", "y"));
}

}  // namespace
}  // namespace brellix::platform

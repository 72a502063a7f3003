// The server's autostart access over the user's configuration folder: it
// registers this very program and finds it again; without a folder every
// call fails instead of writing somewhere else.
#include "bootstrap/desktop_autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/desktop.h"
#include "platform/system.h"
#include "testkit/temp_dir.h"

namespace brellix::bootstrap {
namespace {

TEST(DesktopAutostartTest, RegistersTheRunningProgramUnderTheConfigFolder) {
  brellix::testing::TempDir config;
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  const auto access = desktop_autostart_access();
  EXPECT_EQ(access.read().value(), std::nullopt);
  const auto program = access.executable_path();
  ASSERT_TRUE(program);
  EXPECT_EQ(*program, platform::executable_path().value().string());
  ASSERT_TRUE(access.register_executable(*program));
  EXPECT_EQ(access.read().value(), platform::autostart_exec_value(*program));
  EXPECT_TRUE(access.status(*program).value().matches);
  EXPECT_FALSE(access.status("/elsewhere/brellix-server").value().matches);
  EXPECT_TRUE(std::filesystem::exists(config.path() / "autostart" / "BrellixServer.desktop"));
  ASSERT_TRUE(access.unregister());
  EXPECT_EQ(access.read().value(), std::nullopt);

  ASSERT_EQ(unsetenv("XDG_CONFIG_HOME"), 0);
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ASSERT_EQ(unsetenv("HOME"), 0);
  EXPECT_FALSE(access.read());
  EXPECT_FALSE(access.status(*program));
  EXPECT_FALSE(access.register_executable(*program));
  EXPECT_FALSE(access.unregister());
  if (home) setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace brellix::bootstrap

#include "admin/router_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testkit/temp_dir.h"

namespace brellix::admin {
namespace {

TextProvider fixed(std::string text) {
  return [text]() -> std::expected<std::string, std::string> { return text; };
}

TEST(AdminRouterContext, HostNamesAndTimeZonesAreChecked) {
  struct Case {
    std::string host;
    std::string zone;
    std::string error;  // empty: built
  };
  const Case cases[] = {
      {"brellix-host", "Asia/Tokyo", ""},
      {"host ", "UTC", "server hostname is unavailable"},
      {"ho\xC2\xA0st", "UTC", "server hostname is unavailable"},
      {"ho\tst", "UTC", "server hostname is unavailable"},
      {"", "UTC", "server hostname is unavailable"},
      {"host", " Asia/Tokyo", "server timezone identifier is invalid"},
      {"host", "Asia/Tokyo\xC2\x85", "server timezone identifier is invalid"},
      {"host", "", "server timezone identifier is invalid"},
  };
  for (const auto& item : cases) {
    auto context = new_admin_router_context(fixed(item.host), fixed(item.zone));
    if (item.error.empty()) {
      ASSERT_TRUE(context) << item.host << "|" << item.zone;
      EXPECT_EQ(context->server_version, "1.1.6");
      EXPECT_EQ(context->ui_locale, "ja");
      EXPECT_EQ(context->retention_days, 90u);
      EXPECT_EQ(context->list_policy.allowed_page_sizes, (std::vector<std::uint32_t>{100, 200, 500}));
      EXPECT_EQ(context->list_policy.default_page_size, 200u);
    } else {
      ASSERT_FALSE(context) << item.host << "|" << item.zone;
      EXPECT_EQ(context.error(), item.error);
    }
  }
  auto no_zone = new_admin_router_context(fixed("host"), []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("no"));
  });
  EXPECT_EQ(no_zone.error(), "server timezone is unavailable");
  ASSERT_EQ(management_ui_views().size(), 7u);
  EXPECT_EQ(management_ui_views().front().path, "/admin/operations");
  EXPECT_EQ(management_ui_views().back().label_key, "views.guild");
}

TEST(AdminRouterContext, TheTimeZoneComesFromTzTheZoneFileTheLinkOrIsUtc) {
  ::brellix::testing::TempDir root;
  std::filesystem::create_directories(root.path() / "etc");
  const char* saved = std::getenv("TZ");
  const std::string kept = saved ? saved : "";
  ::unsetenv("TZ");
  EXPECT_EQ(linux_time_zone(root.path().string()), "UTC");
  std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", root.path() / "etc/localtime");
  EXPECT_EQ(linux_time_zone(root.path().string()), "Europe/Berlin");
  std::ofstream(root.path() / "etc/timezone") << "Asia/Tokyo\n";
  EXPECT_EQ(linux_time_zone(root.path().string()), "Asia/Tokyo");
  ::setenv("TZ", ":America/Chicago", 1);
  EXPECT_EQ(linux_time_zone(root.path().string()), "America/Chicago");
  if (saved) ::setenv("TZ", kept.c_str(), 1);
  else ::unsetenv("TZ");
}

}  // namespace
}  // namespace brellix::admin

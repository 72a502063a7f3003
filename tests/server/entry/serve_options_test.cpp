#include "entry/serve.h"

#include <gtest/gtest.h>

#include "features/server_admin/self_restart.h"

namespace brellix::entry {
namespace {

const std::string kUsage =
    "unsupported arguments: use serve [--data-root <absolute-path>] [--admin-bind <loopback-address>] "
    "[--shutdown-path <path>] [--restart-exit-code <1-255>]\n";

constexpr std::string_view kRelativeRoot = "serve data root must be an absolute path\n";

std::expected<ServeOptions, ServeUsageError> parse(std::vector<std::string> arguments) {
  return parse_serve_arguments(arguments);
}

TEST(ServeOptionsTest, RefusedOptionsAndTheirTexts) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const Case cases[] = {
      {{"--data-root"}, kUsage},
      {{"--data-root", "/a", "--data-root", "/b"}, kUsage},
      {{"--port", "1"}, kUsage},
      {{"--data-root\xff", "/a"}, "unsupported non-Unicode serve argument\n"},
      {{"--admin-bind", "\xff"}, "administration bind must be Unicode\n"},
      {{"--data-root", "/a", "--shutdown-path", "\xfe"}, "shutdown path must be Unicode\n"},
      {{"--data-root", "data"}, std::string(kRelativeRoot)},
      {{"--data-root", "\\srv"}, std::string(kRelativeRoot)},
      {{"--data-root", "/a", "--shutdown-path", "/api/v1/status"},
       "shutdown path must be a distinct server-relative absolute path\n"},
      {{"--data-root", "/a", "--shutdown-path", "/api/v1/status/zozi-diz-listeners"},
       "shutdown path must be a distinct server-relative absolute path\n"},
      {{"--data-root", "/a", "--shutdown-path", "shutdown"},
       "shutdown path must be a distinct server-relative absolute path\n"},
      {{"--data-root", "/a", "--shutdown-path", "//x"},
       "shutdown path must be a distinct server-relative absolute path\n"},
      {{"--data-root", "/a", "--admin-bind", "localhost:38080"},
       "administration address must be a numeric loopback socket address: localhost:38080\n"},
      {{"--data-root", "/a", "--admin-bind", "::1:80"},
       "administration address must be a numeric loopback socket address: ::1:80\n"},
      {{"--restart-exit-code", "0"}, "restart exit code must be an integer from 1 to 255\n"},
  };
  for (const auto& item : cases) {
    auto parsed = parse(item.arguments);
    ASSERT_FALSE(parsed) << item.arguments.front();
    EXPECT_EQ(parsed.error().text, item.text);
  }
}

TEST(ServeOptionsTest, AcceptedOptions) {
  auto defaults = parse({"--data-root", "/srv/data"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->data_root, "/srv/data");
  EXPECT_EQ(format_socket_address(defaults->admin_bind), "127.0.0.1:38080");
  EXPECT_FALSE(defaults->admin_bind_text);
  EXPECT_FALSE(defaults->shutdown_path);

  auto given = parse({"--admin-bind", "[::1]:1", "--data-root", "/d", "--shutdown-path", "/api/v1/status/"});
  ASSERT_TRUE(given);
  EXPECT_EQ(format_socket_address(given->admin_bind), "[::1]:1");
  EXPECT_EQ(given->admin_bind_text, "[::1]:1");
  EXPECT_EQ(given->shutdown_path, "/api/v1/status/");
  for (const char* path : {"/", "/api/v1/statusx", "/stop"}) {
    EXPECT_TRUE(parse({"--data-root", "/d", "--shutdown-path", path})) << path;
  }
  auto wildcard = parse({"--data-root", "/d", "--admin-bind", "0.0.0.0:38080"});
  ASSERT_TRUE(wildcard);
  EXPECT_EQ(format_socket_address(wildcard->admin_bind), "0.0.0.0:38080");
}

TEST(ServeOptionsTest, WithoutADataRootTheProgramFolderIsUsed) {
  auto parsed = parse({});
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->data_root.is_absolute());
  EXPECT_TRUE(std::filesystem::exists(parsed->data_root / "brellix-test-entry"));
}

TEST(ServeOptionsTest, RestartExitCodes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> code;
  };
  const Case cases[] = {{"255", 255}, {"1", 1},          {"0255", 255},       {"0", std::nullopt},
                        {"256", std::nullopt}, {"+5", std::nullopt}, {"-1", std::nullopt},
                        {"", std::nullopt},    {"1.0", std::nullopt}};
  for (const auto& item : cases) EXPECT_EQ(parse_restart_exit_code(item.text), item.code) << item.text;

  // The process-wide cell: set once, the same code again is accepted.
  ASSERT_TRUE(parse({"--data-root", "/d", "--restart-exit-code", "75"}));
  EXPECT_EQ(features::restart_exit_code(), 75);
  EXPECT_TRUE(parse({"--data-root", "/d", "--restart-exit-code", "075"}));
  auto other = parse({"--data-root", "/d", "--restart-exit-code", "76"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text, "restart exit code is already set to 75 in this process\n");
}

TEST(FailureLinesTest, StartupAndAdministrationLines) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(report_startup_failure({"open-main-database", "/d/main.sqlite", "retry \"now\"", "broken"}), 1);
  EXPECT_EQ(report_startup_failure({"validate-data-root", "/d/\xff", "r", "s"}), 1);
  EXPECT_EQ(report_admin_startup_failure({AdminServerError::Kind::InvalidAddress, "localhost:1", {}, {}}), 1);
  EXPECT_EQ(report_admin_startup_failure({AdminServerError::Kind::Bind, "127.0.0.1:0", "Choose.",
                                          std::make_error_code(std::errc::address_in_use)}),
            1);
  EXPECT_EQ(report_admin_startup_failure(
                {AdminServerError::Kind::Serve, {}, {}, std::make_error_code(std::errc::bad_file_descriptor)}),
            1);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  const std::string in_use = std::make_error_code(std::errc::address_in_use).message();
  const std::string bad_fd = std::make_error_code(std::errc::bad_file_descriptor).message();
  EXPECT_EQ(lines,
            R"({"stage":"open-main-database","path":"/d/main.sqlite","recovery":"retry \"now\"","source":"broken"})"
            "\n"
            R"({"stage":"serialize-error","source":"path contains invalid UTF-8 characters"})"
            "\n"
            R"({"address":"localhost:1","stage":"validate-admin-address"})"
            "\n"
            R"({"address":"127.0.0.1:0","errorKind":"AddressInUse","recovery":"Choose.","source":")" +
                in_use + R"(","stage":"bind-admin"})" + "\n" + R"({"source":")" + bad_fd +
                R"(","stage":"serve-admin"})" + "\n");
  EXPECT_EQ(error_kind_name(std::make_error_code(std::errc::permission_denied)), "PermissionDenied");
  EXPECT_EQ(error_kind_name(std::make_error_code(std::errc::address_not_available)), "AddressNotAvailable");
  EXPECT_EQ(error_kind_name(std::make_error_code(std::errc::timed_out)), "Other");
}

}  // namespace
}  // namespace brellix::entry

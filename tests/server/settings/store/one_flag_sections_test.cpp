#include "settings/store/one_flag_sections.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace brellix::settings {
namespace {

class OneFlagSectionsTest : public testing::StoreTest {};

TEST_F(OneFlagSectionsTest, StoredDocumentsAndTheirFallbacks) {
  struct Case {
    std::string_view section;
    std::optional<std::string_view> document;  // nullopt: no row
    bool expected;
    std::string_view line;  // empty: none
  };
  const Case cases[] = {
      {"multi_login", std::nullopt, false, ""},
      {"multi_login", R"({"enabled":false,"note":"x"})", false, ""},
      {"multi_login", R"({"note":"x"})", false, ""},
      {"multi_login", "[true]", true, ""},
      {"multi_login", "[]", false, ""},
      {"multi_login", R"({"enabled":true,"enabled":true})", false,
       "BRELLIX_MULTI_LOGIN_SETTINGS_DEGRADED error_id=invalid-document"},
      {"multi_login", "nonsense", false, "BRELLIX_MULTI_LOGIN_SETTINGS_DEGRADED error_id=invalid-document"},
      {"network_ipv6", std::nullopt, true, ""},
      {"network_ipv6", R"({"listenIpv6":false})", false, ""},
      {"network_ipv6", R"({"listenIpv6":"no"})", true,
       "BRELLIX_NETWORK_IPV6_SETTINGS_DEGRADED error_id=invalid-document"},
      {"open_nap_tls", std::nullopt, true, ""},
      {"open_nap_tls", R"({"enabled":false})", false, ""},
      {"open_nap_tls", "7", true, "BRELLIX_OPEN_NAP_TLS_SETTINGS_DEGRADED error_id=invalid-document"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM app_settings WHERE section IN ('multi_login', 'network_ipv6', 'open_nap_tls')");
    if (c.document) exec("INSERT INTO app_settings VALUES (?1, 3, ?2, 'x', 'x')", {c.section, *c.document});
    auto connection = connect();
    ::testing::internal::CaptureStderr();
    auto loaded = load_multi_login_settings(connection, OpenNapSettings{});
    const auto lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    const bool value = c.section == "multi_login"    ? loaded->multi_login_enabled
                       : c.section == "network_ipv6" ? loaded->listen_ipv6
                                                     : loaded->open_nap_tls_enabled;
    EXPECT_EQ(value, c.expected) << c.section << " " << c.document.value_or("<none>");
    if (c.line.empty()) {
      EXPECT_EQ(lines, "") << c.section << " " << c.document.value_or("<none>");
    } else {
      EXPECT_EQ(lines, std::string(c.line) + "\n");
    }
  }
}

TEST_F(OneFlagSectionsTest, SavesOnlyChangedFlagsAndReplacesNonObjects) {
  OpenNapSettings before;
  OpenNapSettings after = before;
  auto connection = connect();
  ASSERT_TRUE(save_multi_login_settings(connection, before, after, "admin"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_settings WHERE section IN ('multi_login','network_ipv6','open_nap_tls')"),
            0);

  exec(R"(INSERT INTO app_settings VALUES ('multi_login', 4, '[false]', 'x', 'x'))");
  after.multi_login_enabled = true;
  after.open_nap_tls_enabled = false;
  ASSERT_TRUE(save_multi_login_settings(connection, before, after, "admin"));
  EXPECT_EQ(section_json("multi_login"), R"({"enabled":true})");
  EXPECT_EQ(section_revision("multi_login"), 5);
  EXPECT_EQ(section_json("open_nap_tls"), R"({"enabled":false})");
  EXPECT_EQ(section_revision("open_nap_tls"), 1);
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'open_nap_tls'"), "admin");
  EXPECT_EQ(section_json("network_ipv6"), std::nullopt);
}

}  // namespace
}  // namespace brellix::settings

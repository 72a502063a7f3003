// The settings pages of the built program answer their members in the
// page's own order, `revision` first, also the pages whose revision is the
// fingerprint of their own document; a replacement answers the same way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "testkit/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

using Ordered = nlohmann::ordered_json;

class ServeSettingsAnswerOrderTest : public ServeSettingsFixture {};

std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto document = Ordered::parse(body, nullptr, false);
  if (!document.is_object()) return keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

TEST_F(ServeSettingsAnswerOrderTest, PagesAnswerRevisionFirstThenTheirDocumentsKeys) {
  ASSERT_GT(serve_fresh_root(), 0);

  struct Case {
    std::string_view path;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"/api/v1/admin/settings/console", {"revision", "consoleUsername", "consoleSpeed"}},
      {"/api/v1/admin/settings/startup-browser", {"revision", "enabled"}},
      {"/api/v1/admin/settings/update-check", {"revision", "enabled", "endpoint", "defaultEndpoint"}},
      {"/api/v1/admin/settings/ban", {"revision", "defaultBanTimeoutSecs"}},
      {"/api/v1/admin/settings/logging", {"revision", "retentionDays", "wallopServerBans"}},
      {"/api/v1/admin/settings/login",
       {"revision", "allowUnregistered", "allowTwoByteUsername", "multiLoginEnabled", "unregisteredLevel",
        "commonPasswordEnabled", "commonPasswordSet"}},
      {"/api/v1/admin/settings/share-limits", {"revision", "perUserCap", "serverTotalCap", "shareSearchPaused"}},
      {"/api/v1/admin/settings/extended-report", {"revision", "enabled", "port", "hideSmallOrHub", "trueStats"}},
  };
  for (const auto& item : cases) {
    const auto answer = admin::testing::ask(admin_port_, "GET", item.path);
    ASSERT_EQ(answer.status, 200u) << item.path << " " << answer.body;
    EXPECT_EQ(keys_of(answer.body), item.keys) << item.path << " " << answer.body;
  }
  // The channel page: `revision`, then the document's first keys in order.
  const auto channel = admin::testing::ask(admin_port_, "GET", "/api/v1/admin/settings/channel");
  const auto channel_keys = keys_of(channel.body);
  ASSERT_GE(channel_keys.size(), 4u) << channel.body;
  EXPECT_EQ(std::vector<std::string>(channel_keys.begin(), channel_keys.begin() + 4),
            (std::vector<std::string>{"revision", "showOperators", "inviteAlias", "policyRevision"}))
      << channel.body;

  const auto replaced = replace("/api/v1/admin/settings/ban", R"({"defaultBanTimeoutSecs":600})");
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(keys_of(replaced.body), (std::vector<std::string>{"revision", "defaultBanTimeoutSecs"})) << replaced.body;
  EXPECT_EQ(Ordered::parse(replaced.body)["defaultBanTimeoutSecs"], 600);

  // Nested objects keep their order too: each client-block rule.
  const auto blocklist = replace("/api/v1/admin/settings/client-blocklist",
                                 R"({"rules":[[true,"badclient","prefix","go away","c"]]})");
  ASSERT_EQ(blocklist.status, 200u) << blocklist.body;
  const auto rules = Ordered::parse(blocklist.body, nullptr, false)["rules"];
  ASSERT_EQ(rules.size(), 1u) << blocklist.body;
  EXPECT_EQ(keys_of(rules[0].dump()),
            (std::vector<std::string>{"enabled", "pattern", "matchMode", "rejectionMessage", "comment"}))
      << blocklist.body;
}

}  // namespace
}  // namespace brellix::testing

// The settings documents of the built program as an administrator's browser
// sends them: the local2global address that may stand for users' private
// ones, and the order in which a page that shares its settings section
// answers a stale revision and an unreadable body.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "server/admin/admin_http_support.h"
#include "testkit/serve_settings_fixture.h"

namespace brellix::testing {
namespace {

using admin::testing::ask;

class ServeSettingsDocumentsTest : public ServeSettingsFixture {
 protected:
  admin::testing::Answer put_with_revision(std::string_view path, std::uint64_t revision, const std::string& body) {
    return ask(admin_port_, "PUT", path,
               "Origin: http://127.0.0.1:" + std::to_string(admin_port_) +
                   "\r\nContent-Type: application/json\r\nIf-Match: \"" + std::to_string(revision) + "\"\r\n",
               body);
  }
};

TEST_F(ServeSettingsDocumentsTest, Local2GlobalTakesOnlyAnAddressUsableInPublic) {
  ASSERT_GT(serve_fresh_root(), 0);
  if (HasFailure()) return;
  constexpr std::string_view kPath = "/api/v1/admin/settings/local2global";
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"10.0.0.1", false},      {"172.16.0.1", false},    {"172.31.255.255", false}, {"192.168.0.1", false},
      {"127.0.0.1", false},     {"169.254.1.1", false},   {"0.0.0.0", false},        {"172.15.0.1", true},
      {"172.32.0.1", true},     {"192.169.0.1", true},    {"100.64.0.1", true},      {"224.0.0.1", true},
      {"255.255.255.255", true}, {"203.0.113.7", true},
  };
  for (const auto& item : cases) {
    const auto before = get(kPath);
    auto answer = replace(kPath, R"({"moderatorOnly":true,"externalAddress":")" + item.address + "\"}");
    const auto after = get(kPath);
    if (item.accepted) {
      EXPECT_EQ(answer.status, 200u) << item.address << " " << answer.body;
      EXPECT_EQ(after["externalAddress"], item.address);
      EXPECT_EQ(after["moderatorOnly"], true);
    } else {
      EXPECT_EQ(answer.status, 422u) << item.address << " " << answer.body;
      EXPECT_EQ(answer.body, R"({"error":"invalid_local2global_settings"})") << item.address;
      EXPECT_EQ(after, before) << item.address;  // neither value stored
    }
  }
  auto cleared = replace(kPath, R"({"moderatorOnly":false})");
  EXPECT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_TRUE(get(kPath)["externalAddress"].is_null());
}

TEST_F(ServeSettingsDocumentsTest, AnUnreadableBodyIsAnsweredBeforeTheRevision) {
  ASSERT_GT(serve_fresh_root(), 0);
  if (HasFailure()) return;
  struct Case {
    std::string page;
    std::string unreadable;
    std::string readable;
  };
  const Case cases[] = {
      {"upnp", "[]", R"({"enabled":true})"},
      {"console", R"({"consoleUsername":"op","consoleSpeed":256})",
       R"({"consoleUsername":"Operator","consoleSpeed":7})"},
      {"logging", "{", R"({"retentionDays":30})"},
  };
  for (const auto& item : cases) {
    const std::string path = "/api/v1/admin/settings/" + item.page;
    const auto revision = get(path)["revision"].get<std::uint64_t>();
    const auto current = put_with_revision(path, revision, item.unreadable);
    const auto stale = put_with_revision(path, revision + 1, item.unreadable);
    EXPECT_GE(current.status, 400u) << item.page << " " << current.body;
    EXPECT_NE(current.status, 412u) << item.page << " " << current.body;
    EXPECT_EQ(stale.status, current.status) << item.page << " " << stale.body;
    EXPECT_EQ(stale.body, current.body) << item.page;

    const auto readable_stale = put_with_revision(path, revision + 1, item.readable);
    EXPECT_EQ(readable_stale.status, 412u) << item.page << " " << readable_stale.body;
    EXPECT_EQ(readable_stale.body, R"({"error":"revision_conflict"})") << item.page;
    EXPECT_EQ(get(path)["revision"].get<std::uint64_t>(), revision) << item.page;
  }
}

}  // namespace
}  // namespace brellix::testing

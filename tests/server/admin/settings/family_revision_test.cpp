// The settings family revision layer over loopback HTTP (libcurl) through
// the administration serve loop, around two test pages that share one
// section (as the login and channel pages share theirs), a page outside
// the layer and a page whose storage is unavailable.
#include "admin/settings/family_revision.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "admin/errors.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/curl_client.h"
#include "settings/store/family_fingerprint.h"

namespace brellix::admin {
namespace {

using testing::curl_request;
using testing::CurlAnswer;

constexpr std::string_view kLogin = "/api/v1/admin/settings/login";
constexpr std::string_view kChannel = "/api/v1/admin/settings/channel";
constexpr std::string_view kSmtp = "/api/v1/admin/settings/smtp";
constexpr std::string_view kSearch = "/api/v1/admin/settings/search";

// One settings section with a revision and two pages' values; each page
// answers {"revision": section revision, "<field>": value} and takes its
// If-Match by the section revision, as the settings pages do.
struct Section {
  std::mutex mutex;
  std::uint64_t revision = 41;
  std::map<std::string, nlohmann::json> values{{"login", 1}, {"channel", "open"}};
  int conflicts_to_inject = 0;  // the next PUTs of login meet a section changed under them
  int writes = 0;
  int search_puts = 0;
};

nlohmann::json page_document(Section& section, const std::string& field) {
  return nlohmann::json{{"revision", section.revision}, {field, section.values[field]}};
}

http::Response json_ok(const nlohmann::json& document, std::uint64_t revision) {
  auto response = http::text_response(200, "application/json", document.dump());
  response.headers.add("ETag", etag_value(revision));
  return response;
}

void add_page(http::Router& router, std::shared_ptr<Section> section, std::string_view path, std::string field,
              std::string_view invalid_code) {
  router.route(path, "GET", [section, field](http::Request) -> runtime::Awaitable<http::Response> {
    std::lock_guard lock(section->mutex);
    co_return json_ok(page_document(*section, field), section->revision);
  });
  router.route(
      path, "PUT",
      [section, field, invalid_code](http::Request request) -> runtime::Awaitable<http::Response> {
        std::lock_guard lock(section->mutex);
        auto sent = parse_if_match_revision(request.headers);
        if (!sent) co_return error_response(428, "if_match_required");
        if (field == "login" && section->conflicts_to_inject > 0) {
          --section->conflicts_to_inject;
          ++section->revision;  // another page was saved meanwhile
        }
        if (*sent != section->revision) co_return error_response(412, "revision_conflict");
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains(field)) co_return error_response(400, invalid_code);
        section->values[field] = body[field];
        ++section->revision;
        ++section->writes;
        co_return json_ok(page_document(*section, field), section->revision);
      },
      http::kNoBodyLimit);
}

class FamilyRevisionLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router router;
    add_page(router, section_, kLogin, "login", "invalid_login_settings");
    add_page(router, section_, kChannel, "channel", "invalid_channel_settings");
    add_page(router, section_, kSmtp, "smtp", "invalid_smtp_settings");
    auto section = section_;
    router.route(kSearch, "GET", [](http::Request) -> runtime::Awaitable<http::Response> {
      co_return error_response(503, "search_settings_unavailable");
    });
    router.route(kSearch, "PUT", [section](http::Request) -> runtime::Awaitable<http::Response> {
      ++section->search_puts;
      co_return error_response(503, "search_settings_unavailable");
    });
    auto shared = std::make_shared<const http::Router>(std::move(router));
    served_ = std::make_unique<testing::ServedHandler>(shared, family_revision_layer(testing::router_handler(shared)));
  }

  CurlAnswer get(std::string_view path) { return curl_request(served_->port(), "GET", std::string(path)); }
  CurlAnswer put(std::string_view path, const std::string& body, std::optional<std::string> if_match) {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (if_match) headers.push_back("If-Match: " + *if_match);
    return curl_request(served_->port(), "PUT", std::string(path), body, headers);
  }
  std::uint64_t family_revision(std::string_view path) {
    auto answer = get(path);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body)["revision"].get<std::uint64_t>();
  }
  std::uint64_t expected_family(const std::string& field) {
    std::lock_guard lock(section_->mutex);
    return settings::family_document_fingerprint(page_document(*section_, field));
  }

  std::shared_ptr<Section> section_ = std::make_shared<Section>();
  std::unique_ptr<testing::ServedHandler> served_;
};

TEST_F(FamilyRevisionLayer, GetShowsTheFamilyRevision) {
  auto answer = get(kLogin);
  ASSERT_EQ(answer.status, 200);
  auto document = nlohmann::json::parse(answer.body);
  const auto login = document["revision"].get<std::uint64_t>();
  EXPECT_EQ(login, expected_family("login"));
  EXPECT_NE(login, 41u);
  EXPECT_LT(login, std::uint64_t{1} << 53);
  EXPECT_EQ(document["login"], 1);
  EXPECT_EQ(answer.headers["etag"], etag_value(login));
  EXPECT_EQ(answer.headers["content-length"], std::to_string(answer.body.size()));

  // Another page of the section changes: this page's revision stays.
  ASSERT_EQ(put(kChannel, R"({"channel":"closed"})", std::to_string(family_revision(kChannel))).status, 200);
  EXPECT_EQ(family_revision(kLogin), login);
  // Its own value changes: so does its revision.
  ASSERT_EQ(put(kLogin, R"({"login":2})", std::to_string(login)).status, 200);
  EXPECT_NE(family_revision(kLogin), login);

  // A path outside the layer shows the section revision.
  EXPECT_EQ(nlohmann::json::parse(get(kSmtp).body)["revision"], section_->revision);
  // An inner error passes as it is.
  auto unavailable = get(kSearch);
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"search_settings_unavailable"})");
}

TEST_F(FamilyRevisionLayer, AReplacementIsCheckedByItsFamilyRevision) {
  const auto login = family_revision(kLogin);
  // Another page of the section is replaced in between: no conflict here.
  ASSERT_EQ(put(kChannel, R"({"channel":"closed"})", std::to_string(family_revision(kChannel))).status, 200);
  auto replaced = put(kLogin, R"({"login":5})", std::to_string(login));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  auto document = nlohmann::json::parse(replaced.body);
  EXPECT_EQ(document["login"], 5);
  EXPECT_EQ(document["revision"].get<std::uint64_t>(), expected_family("login"));
  EXPECT_EQ(section_->values["channel"], "closed");

  // The family revision of before, or the section revision, is stale.
  const int writes = section_->writes;
  for (const auto& stale : {std::to_string(login), std::to_string(section_->revision)}) {
    auto refused = put(kLogin, R"({"login":6})", stale);
    EXPECT_EQ(refused.status, 412) << stale;
    EXPECT_EQ(refused.body, R"({"error":"revision_conflict"})");
  }
  EXPECT_EQ(section_->writes, writes);
  EXPECT_EQ(section_->values["login"], 5);
}

TEST_F(FamilyRevisionLayer, IfMatchForms) {
  int value = 10;
  for (auto form : {"{}", "\"{}\"", "+{}", "  \"{}\"  ", "\"\"{}\"\""}) {
    std::string header = form;
    header.replace(header.find("{}"), 2, std::to_string(family_revision(kLogin)));
    auto answer = put(kLogin, R"({"login":)" + std::to_string(++value) + "}", header);
    EXPECT_EQ(answer.status, 200) << header << ": " << answer.body;
  }
  EXPECT_EQ(section_->values["login"], value);

  // Without a usable If-Match the page decides by its own rule.
  auto missing = put(kLogin, R"({"login":1})", std::nullopt);
  EXPECT_EQ(missing.status, 428);
  EXPECT_EQ(missing.body, R"({"error":"if_match_required"})");
  auto weak = put(kLogin, R"({"login":1})", "W/\"" + std::to_string(family_revision(kLogin)) + "\"");
  EXPECT_EQ(weak.status, 428);
  EXPECT_EQ(section_->values["login"], value);
}

TEST_F(FamilyRevisionLayer, InnerAnswersAndLimits) {
  // The page's own refusal passes unchanged.
  auto refused = put(kLogin, R"({"other":1})", std::to_string(family_revision(kLogin)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"invalid_login_settings"})");

  // An unavailable page answers its GET's error without a write attempt.
  auto unavailable = put(kSearch, R"({"search":1})", "123");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, R"({"error":"search_settings_unavailable"})");
  EXPECT_EQ(section_->search_puts, 0);

  // A body over 4 MiB is refused empty.
  const std::string huge = R"({"login":")" + std::string(kFamilyBodyLimit, 'x') + "\"}";
  auto too_large = put(kLogin, huge, std::to_string(family_revision(kLogin)));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "");
  EXPECT_EQ(section_->values["login"], 1);

  // A path outside the layer is never touched: its If-Match is the section's.
  auto smtp = put(kSmtp, R"({"smtp":"mail"})", std::to_string(section_->revision));
  EXPECT_EQ(smtp.status, 200);
  EXPECT_EQ(nlohmann::json::parse(smtp.body)["revision"], section_->revision);
}

TEST_F(FamilyRevisionLayer, ASectionChangedUnderAReplacementIsTriedAgainFiveTimes) {
  section_->conflicts_to_inject = kFamilyReplaceAttempts - 1;
  auto fifth = put(kLogin, R"({"login":7})", std::to_string(family_revision(kLogin)));
  EXPECT_EQ(fifth.status, 200) << fifth.body;
  EXPECT_EQ(section_->values["login"], 7);

  section_->conflicts_to_inject = kFamilyReplaceAttempts;
  auto exhausted = put(kLogin, R"({"login":8})", std::to_string(family_revision(kLogin)));
  EXPECT_EQ(exhausted.status, 412);
  EXPECT_EQ(exhausted.body, R"({"error":"revision_conflict"})");
  EXPECT_EQ(section_->values["login"], 7);
}

// Two pages of one section replaced at once, each with its own family
// revision: every replacement lands (a client retries only a 412), and the
// last value of each page is what the section holds.
TEST_F(FamilyRevisionLayer, ConcurrentReplacementsOfOneSectionLoseNothing) {
  constexpr int kRounds = 15;
  auto writer = [this](std::string_view path, std::string field) {
    for (int round = 1; round <= kRounds; ++round) {
      for (;;) {
        auto answer = put(path, nlohmann::json{{field, round}}.dump(), std::to_string(family_revision(path)));
        if (answer.status == 200) break;
        ASSERT_EQ(answer.status, 412) << answer.body;
      }
    }
  };
  std::thread login([&] { writer(kLogin, "login"); });
  std::thread channel([&] { writer(kChannel, "channel"); });
  login.join();
  channel.join();
  EXPECT_EQ(section_->values["login"], kRounds);
  EXPECT_EQ(section_->values["channel"], kRounds);
  EXPECT_EQ(section_->writes, 2 * kRounds);
  EXPECT_EQ(section_->revision, 41u + 2 * kRounds + 0u);
}

TEST(FamilyRevisionPaths, TheTable) {
  EXPECT_TRUE(is_family_revision_path("/api/v1/admin/settings/login"));
  EXPECT_TRUE(is_family_revision_path("/api/v1/admin/settings/minimum-share"));
  EXPECT_TRUE(is_family_revision_path("/api/v1/admin/settings/console"));
  // Section-revisioned families and other settings pass.
  for (std::string_view path : {"/api/v1/admin/settings/motd", "/api/v1/admin/settings/level-names",
                                "/api/v1/admin/settings/smtp", "/api/v1/admin/settings/login/", "/",
                                "", "/api/v1/admin/settings/LOGIN"}) {
    EXPECT_FALSE(is_family_revision_path(path)) << path;
  }
}

}  // namespace
}  // namespace brellix::admin

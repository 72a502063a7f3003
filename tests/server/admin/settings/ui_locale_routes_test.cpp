// The interface locale over loopback HTTP under its revision: the order of
// the errors and the If-Match forms it takes.
#include "server/admin/settings/settings_routes_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace brellix::admin {
namespace {

TEST_F(SettingsRoutes, UiLocaleUnderItsRevision) {
  const std::string path = "/api/v1/settings/ui-locale";
  auto first = call("GET", path);
  EXPECT_EQ(first.body, R"({"revision":1,"locale":"ja"})");
  EXPECT_EQ(first.headers["etag"], "\"1\"");
  // A bad body is reported before a missing If-Match; an unknown locale
  // before a stale revision.
  EXPECT_EQ(call("PUT", path, R"({"locale":1})").status, 422);
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})").body, R"({"error":"if_match_required"})");
  for (const auto* tag : {"W/\"1\"", "*", ""}) {
    EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", std::string("If-Match: ") + tag})
                  .status,
              428)
        << tag;
  }
  EXPECT_EQ(call("PUT", path, R"({"locale":"EN"})", {"Content-Type: application/json", "If-Match: 9"}).body,
            R"({"error":"invalid_ui_locale"})");
  // A key besides `locale` is refused like any unknown key of a strict
  // request document, and nothing is saved: the next save still starts
  // from revision 1.
  auto extra = call("PUT", path, R"({"locale":"en","theme":"dark"})",
                    {"Content-Type: application/json", "If-Match: 1"});
  EXPECT_EQ(extra.status, 422);
  EXPECT_NE(extra.body.find("unknown field `theme`"), std::string::npos) << extra.body;
  auto saved = call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: \"\"+1\"\""});
  EXPECT_EQ(saved.body, R"({"revision":2,"locale":"en"})");
  EXPECT_EQ(saved.headers["etag"], "\"2\"");
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: 1"}).body,
            R"({"error":"revision_conflict"})");
  EXPECT_EQ(call("PUT", path, R"({"locale":"ja"})",
                 {"Content-Type: application/json", "If-Match: 9223372036854775807"})
                .body,
            R"({"error":"ui_locale_unavailable"})");
  principal_->store(false);
  EXPECT_EQ(call("PUT", path, R"({"locale":"en"})", {"Content-Type: application/json", "If-Match: 2"}).status, 401);
}

}  // namespace
}  // namespace brellix::admin

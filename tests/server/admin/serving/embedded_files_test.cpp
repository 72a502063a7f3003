#include <gtest/gtest.h>

#include <algorithm>

#include "admin/errors.h"
#include "admin/serving/embedded_files.h"

namespace brellix::admin {
namespace {

TEST(EmbeddedUi, MapsPathsToFilesThePageShellAnApiMissOrNothing) {
  using Kind = UiLookup::Kind;
  struct Case {
    std::string_view path;
    Kind kind;
    bool no_cache;
  };
  const Case cases[] = {
      {"/", Kind::InterfacePage, true},
      {"/index.html", Kind::Asset, true},
      {"/admin/", Kind::InterfacePage, true},
      {"/admin/users/online", Kind::InterfacePage, true},
      {"/admin/settings", Kind::InterfacePage, true},
      {"/admin", Kind::NotFound, false},
      {"/admin/report.json", Kind::NotFound, false},
      {"/INDEX.HTML", Kind::NotFound, false},
      {"/api", Kind::ApiMiss, false},
      {"/api/v1/nowhere", Kind::ApiMiss, false},
      {"/apiary", Kind::NotFound, false},
      {"", Kind::NotFound, false},
      {"admin/", Kind::NotFound, false},
      {"/admin//users", Kind::NotFound, false},
      {"/admin/a\\b", Kind::NotFound, false},
      {"/admin/%2E%2E/x", Kind::NotFound, false},
      {"/admin/a%2fb", Kind::NotFound, false},
      {"/admin/a%5Cb", Kind::NotFound, false},
      {"/admin/./x", Kind::NotFound, false},
      {"/admin/../index.html", Kind::NotFound, false},
      {"/api/../index.html", Kind::NotFound, false},
      {"/admin/x#y", Kind::NotFound, false},
  };
  for (const auto& item : cases) {
    const UiLookup found = serve_embedded_ui(item.path);
    EXPECT_EQ(found.kind, item.kind) << item.path;
    EXPECT_EQ(found.no_cache, item.no_cache) << item.path;
  }
}

TEST(EmbeddedUi, ThePageShellCarriesTheFixedHeadersAndRefusesFraming) {
  const auto page = serve_ui_fallback("/admin/users/online");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(page.headers.get("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(page.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(page.headers.fields().size(), 7u);
  // The shell: CR LF lines naming the application's script and style sheet.
  EXPECT_NE(page.body.find("<html lang=\"en\">\r\n"), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/assets/index.237ef16f52591c99.js\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/assets/index.94ab5626e31d62f9.css\""), std::string::npos);
  EXPECT_NE(page.body.find("<title>Brellix</title>"), std::string::npos);
  // The icon is declared inline: a browser that finds none asks for
  // /favicon.ico, which no route serves.
  EXPECT_NE(page.body.find("<link rel=\"icon\" href=\"data:image/svg+xml,"), std::string::npos);
  EXPECT_NE(page.body.find("<div id=\"app\"></div>"), std::string::npos);
  EXPECT_EQ(page.body.find('\n'), page.body.find("\r\n") + 1);

  for (std::string_view miss : {"/api/v1/nowhere", "/admin/x.json", "/admin/../index.html"}) {
    const auto answer = serve_ui_fallback(miss);
    EXPECT_EQ(answer.status, 404u) << miss;
    EXPECT_EQ(answer.body, R"({"error":"not_found"})") << miss;
    EXPECT_EQ(answer.headers.get("Content-Type"), "application/json") << miss;
  }
}

// The table holds exactly the twelve files the web build makes, each served
// with its type, the cache policy of its name and the fixed headers.
TEST(EmbeddedUiBundle, HoldsTheTwelveBuiltFilesAndServesThemWithTheirHeaders) {
  const std::string_view js = "text/javascript; charset=utf-8";
  const std::pair<std::string_view, std::string_view> named[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index.237ef16f52591c99.js", js},
      {"/assets/index.94ab5626e31d62f9.css", "text/css; charset=utf-8"},
      {"/assets/ban-list.88fe87481311b9c8.js", js},
      {"/assets/channels.32ee2e03fd916f45.js", js},
      {"/assets/guild.bf21ee4da95430e6.js", js},
      {"/assets/link-servers.f3729242e7f68527.js", js},
      {"/assets/linked-server-manager.1915c1e37f8f691e.js", js},
      {"/assets/live-log-view.29b6cc137a2c2ce8.js", js},
      {"/assets/online-users.d0237cfcd9c44194.js", js},
      {"/assets/registered-users.21adc02d58b23f9d.js", js},
  };
  const auto files = embedded_ui_files();
  ASSERT_EQ(files.size(), 12u);
  for (const auto& [path, type] : named) {
    const auto answer = serve_ui_fallback(path);
    EXPECT_EQ(answer.status, 200u) << path;
    EXPECT_EQ(answer.headers.get("Content-Type"), type) << path;
    EXPECT_EQ(answer.headers.get("Cache-Control"), path == "/index.html" ? "no-cache" : "public,max-age=31536000,immutable")
        << path;
    // Every file but the font varies with the Accept-Encoding it was asked with.
    EXPECT_EQ(answer.headers.fields().size(), path.ends_with(".woff2") ? 6u : 7u) << path;
    EXPECT_FALSE(answer.body.empty()) << path;
  }
  // The twelfth: the heading font, named by its content hash.
  const auto font = std::find_if(files.begin(), files.end(), [](const EmbeddedFile& f) { return f.path.ends_with(".woff2"); });
  ASSERT_NE(font, files.end());
  EXPECT_EQ(font->content_type, "font/woff2");
  EXPECT_TRUE(font->body.starts_with("wOF2"));
  // The entry script names each view chunk it loads on demand.
  const auto entry = serve_ui_fallback("/assets/index.237ef16f52591c99.js");
  EXPECT_NE(entry.body.find("online-users.d0237cfcd9c44194.js"), std::string::npos);
  EXPECT_LE(entry.body.size(), 1024u * 1024u);
}

TEST(AdminErrors, IfMatchRevisionsAndPayloadLimits) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"\"42\"", 42},
      {"\"\"42\"\"", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"4 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"\"4\xC3\xA9\"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& item : cases) {
    http::Headers headers;
    if (item.value) headers.add("if-match", std::string(*item.value));
    EXPECT_EQ(parse_if_match_revision(headers), item.revision) << item.value.value_or("(absent)");
  }
  EXPECT_EQ(etag_value(0), "\"0\"");

  const auto over = payload_too_large_response(true, 1025, 1024);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400u);
  EXPECT_EQ(over->body, R"({"error":"payload_too_large","limit":1024,"size":1025})");
  EXPECT_FALSE(payload_too_large_response(true, 1024, 1024));
  EXPECT_FALSE(payload_too_large_response(false, 5000, 1024));
}

TEST(AdminTextMeasure, ClientTextsCountCrLfLinesAndTheirWiderEncoding) {
  // "Server " + text; each lone LF or CR becomes CR LF.
  EXPECT_EQ(measure_text_payload_bytes("Server", "a\nb\rc\r\nd"), std::uint64_t{7 + 10});
  // Kana: 3 bytes in UTF-8, 2 in CP932; the larger counts.
  EXPECT_EQ(measure_text_payload_bytes("S", "\xE3\x81\x82"), std::uint64_t{2 + 3});
  // A character CP932 cannot carry: UTF-8 alone.
  EXPECT_EQ(measure_text_payload_bytes("S", "\xF0\x9F\x98\x80"), std::uint64_t{2 + 4});

  EXPECT_EQ(measure_consent_notice_bytes(true, "say {phrase} now", "yes", "Server"),
            measure_text_payload_bytes("Server", "say yes now"));
  EXPECT_FALSE(measure_consent_notice_bytes(false, "say {phrase}", "yes", "Server"));
  EXPECT_FALSE(measure_consent_notice_bytes(true, " {phrase} ", "", "Server"));
}

}  // namespace
}  // namespace brellix::admin

// The switch, protocol language and update-check settings pages: their
// documents, their refusals (400) and their revisions, below the family
// revision layer (the section revision) and through it (the page's own).
#include "admin/settings/settings_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "settings/runtime_document.h"
#include "settings/store/family_fingerprint.h"
#include "settings_fixture.h"
#include "texts/language_pack.h"
#include "texts/ui_locale.h"

namespace brellix::admin {
namespace {

constexpr std::string_view kStartupBrowser = "/api/v1/admin/settings/startup-browser";
constexpr std::string_view kUpnp = "/api/v1/admin/settings/upnp";
constexpr std::string_view kLanguage = "/api/v1/admin/settings/protocol-language";
constexpr std::string_view kUpdateCheck = "/api/v1/admin/settings/update-check";

using SettingsPages = SettingsRoutesTest;

class LayeredSettingsPages : public SettingsRoutesTest {
 protected:
  LayeredSettingsPages() { layered_ = true; }
};

TEST_F(SettingsPages, DocumentsAndRefusals) {
  // The packs the language rows name; "en" has none.
  const auto languages = database_.path.parent_path() / "languages";
  std::filesystem::create_directories(languages);
  for (const std::string& name : std::vector<std::string>{"x", "en-GB_2", std::string(64, 'a')}) {
    std::ofstream(languages / (name + ".lng")) << "[Main]\n";
  }
  struct Case {
    std::string_view path;
    std::string body;
    long status;
    std::string answer;  // after the revision, or the whole error body; empty: a body-reader refusal
  };
  const std::string default_endpoint = settings::default_update_check_endpoint();
  const Case cases[] = {
      {kStartupBrowser, R"({"enabled":true})", 200, R"("enabled":true)"},
      {kStartupBrowser, R"({"enabled":true,"extra":1})", 422, ""},
      {kUpnp, R"({"enabled":true,"extra":1})", 200, R"("enabled":true)"},
      {kUpnp, R"([false])", 200, R"("enabled":false)"},
      {kUpnp, R"([])", 422, ""},
      {kLanguage, R"({"name":"x","extra":{"a":[1,2]}})", 200, R"("name":"x","locale":"ja-JP")"},
      {kLanguage, R"({"name":"x","extra":{"a":[1,2})", 400, ""},
      {kLanguage, R"({"name":"en-GB_2"})", 200, R"("name":"en-GB_2","locale":"ja-JP")"},
      {kLanguage, R"({"name":"","locale":"en"})", 200, R"("name":"","locale":"en")"},
      {kLanguage, R"({"name":""})", 200, R"("name":"","locale":"en")"},
      {kLanguage, R"(["x","ja-JP"])", 200, R"("name":"x","locale":"ja-JP")"},
      {kLanguage, R"({"name":"","locale":"EN"})", 422, ""},
      {kLanguage, R"({"name":"en"})", 400, R"({"error":"invalid_protocol_language_name"})"},
      {kLanguage, R"({"name":" x"})", 400, R"({"error":"invalid_protocol_language_name"})"},
      {kLanguage, R"({"name":"a/b"})", 400, R"({"error":"invalid_protocol_language_name"})"},
      {kLanguage, "{\"name\":\"" + std::string(64, 'a') + "\"}", 200,
       "\"name\":\"" + std::string(64, 'a') + "\",\"locale\":\"ja-JP\""},
      {kLanguage, "{\"name\":\"" + std::string(65, 'a') + "\"}", 400, R"({"error":"invalid_protocol_language_name"})"},
      {kUpdateCheck, R"({"enabled":false,"endpoint":"https://u.example/v","defaultEndpoint":12})", 200,
       R"("enabled":false,"endpoint":"https://u.example/v","defaultEndpoint":")" + default_endpoint + "\""},
      {kUpdateCheck, R"([true,"https://u.example/w"])", 200,
       R"("enabled":true,"endpoint":"https://u.example/w","defaultEndpoint":")" + default_endpoint + "\""},
      {kUpdateCheck, R"({"enabled":true,"endpoint":"","defaultEndpoint":null})", 200,
       R"("enabled":true,"endpoint":")" + default_endpoint + R"(","defaultEndpoint":")" + default_endpoint + "\""},
      {kUpdateCheck, R"({"enabled":true,"endpoint":"http://u.example"})", 400,
       R"({"error":"invalid_update_check_endpoint"})"},
      {kUpdateCheck, R"({"enabled":true,"endpoint":"e","defaultEndpoint":"d","extra":1})", 422, ""},
      {kUpdateCheck, R"(["x",true])", 422, ""},
  };
  for (const auto& c : cases) {
    const auto before = revision();
    auto answer = put(c.path, c.body, std::to_string(before));
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body << " " << answer.body;
    if (c.answer.empty()) {
      EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8") << c.body;
    } else if (c.status == 200) {
      EXPECT_EQ(answer.body, "{\"revision\":" + std::to_string(before + 1) + "," + c.answer + "}") << c.body;
      EXPECT_EQ(get(c.path).body, answer.body);
    } else {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  const auto saved = stored();
  EXPECT_EQ(saved.protocol_locale, settings::ProtocolLocale::JaJp);
  EXPECT_TRUE(saved.startup_browser_enabled);
  EXPECT_FALSE(saved.upnp_enabled);
  EXPECT_EQ(saved.update_check_endpoint, default_endpoint);
}

TEST_F(SettingsPages, BodyFirstThenRevisionThenStore) {
  EXPECT_EQ(put(kUpnp, R"({})", std::nullopt).status, 422);
  EXPECT_EQ(put(kUpnp, R"({"enabled":true})", std::nullopt).body, R"({"error":"if_match_required"})");
  EXPECT_EQ(put(kUpnp, R"({"enabled":true})", std::to_string(revision() + 1)).body, R"({"error":"revision_conflict"})");
  exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  EXPECT_EQ(get(kLanguage).body, R"({"error":"protocol_language_unavailable"})");
  EXPECT_EQ(put(kStartupBrowser, R"({"enabled":true})", "1").body,
            R"({"error":"startup_browser_settings_unavailable"})");
}

TEST_F(SettingsPages, TheLanguageTemplateIsADownloadOfEveryBuiltInText) {
  auto answer = get(kProtocolLanguageTemplatePath);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(answer.headers["content-disposition"], "attachment; filename=\"template.lng\"");
  // The header is the interface text with its four values filled in: the
  // number of entries, the extension, the folder, and "{name}" kept as written.
  texts::set_ui_locale("en");
  answer = get(kProtocolLanguageTemplatePath);
  const std::string count = std::to_string(texts::builtin_text_map().size());
  EXPECT_TRUE(answer.body.starts_with("; Brellix language file template (" + count + " entries).\n"
                                      "; Rename this file to <language>.lng and put it in the languages folder"))
      << answer.body.substr(0, 200);
  const std::string header = answer.body.substr(0, answer.body.find("\n\n["));
  EXPECT_NE(header.find("Keep every {name} slot"), std::string::npos) << header;
  EXPECT_EQ(header.find("templateHeader"), std::string::npos) << header;
  // Read back, the template is a pack of every built-in text.
  const auto root = std::filesystem::temp_directory_path() / ("brellix-template-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "languages");
  std::ofstream(root / "languages" / "template.lng", std::ios::binary) << answer.body;
  const auto load = texts::load_language_pack(root, "template", texts::builtin_text_map());
  std::filesystem::remove_all(root);
  EXPECT_EQ(load.status, texts::PackStatus::Loaded);
  EXPECT_TRUE(load.skipped.empty());
  EXPECT_EQ(load.accepted.size(), texts::builtin_text_map().size());
  principal_->store(false);
  EXPECT_EQ(get(kProtocolLanguageTemplatePath).status, 401);
}

TEST_F(LayeredSettingsPages, ThroughTheLayerEachPageShowsItsOwnRevision) {
  auto first = nlohmann::json::parse(get(kUpnp).body);
  const auto upnp = first["revision"].get<std::uint64_t>();
  EXPECT_EQ(upnp, settings::family_document_fingerprint(nlohmann::json{{"revision", revision()}, {"enabled", false}}));
  // Another page's save leaves this page's revision alone.
  auto language = nlohmann::json::parse(get(kLanguage).body)["revision"].get<std::uint64_t>();
  ASSERT_EQ(put(kLanguage, R"({"name":"","locale":"en"})", std::to_string(language)).status, 200);
  EXPECT_EQ(nlohmann::json::parse(get(kUpnp).body)["revision"], upnp);
  // The section revision is stale for the layer, the page's own is not.
  EXPECT_EQ(put(kUpnp, R"({"enabled":true})", current()).status, 412);
  auto saved = put(kUpnp, R"({"enabled":true})", std::to_string(upnp));
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_TRUE(stored().upnp_enabled);
}

}  // namespace
}  // namespace brellix::admin

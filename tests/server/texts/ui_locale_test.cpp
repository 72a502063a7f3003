#include "texts/ui_locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "testkit/temp_dir.h"
#include "texts/language_pack.h"

namespace brellix::texts {
namespace {

using testing::TempDir;
using testing::write_file;

class UiLocaleTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_.path() / "languages"); }

  std::filesystem::path pack_file(std::string_view name) {
    return root_.path() / "languages" / (std::string(name) + ".lng");
  }
  void write_pack(std::string_view name, std::string_view text) {
    write_file(pack_file(name), text);
  }

  TempDir root_;
};

// Sets the locale variables for one test and restores them afterwards.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~LocaleEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(UiDocumentsTest, BuiltinDocumentsHoldTheSameKeysAndEveryServerKey) {
  const UiDocument* en = builtin_ui_document("en");
  const UiDocument* ja = builtin_ui_document("ja");
  ASSERT_NE(en, nullptr);
  ASSERT_NE(ja, nullptr);
  EXPECT_EQ(builtin_ui_document("EN"), nullptr);
  std::set<std::string> en_keys, ja_keys;
  for (const auto& [key, text] : *en) en_keys.insert(key);
  for (const auto& [key, text] : *ja) ja_keys.insert(key);
  EXPECT_EQ(en_keys, ja_keys);
  for (const auto& [key, text] : *en) {
    EXPECT_EQ(extract_placeholders(text), extract_placeholders(ja->at(key))) << key;
  }
  for (std::size_t i = 0; i < kUiTextKeyCount; ++i) {
    const auto name = std::string(ui_text_key_name(static_cast<UiTextKey>(i)));
    EXPECT_TRUE(en_keys.contains(name)) << name;
  }
  EXPECT_TRUE(en_keys.contains("brand"));
  EXPECT_EQ(admin_text("en", "tray.tooltip"), "Brellix — {count} connected");
  EXPECT_EQ(admin_text("ja", "locale.nativeName"), "日本語");
  EXPECT_EQ(admin_text("en", "no.such.key"), std::nullopt);
}

// Defined before any test records a choice: the choice is never cleared.
TEST(UiLocaleResolveTest, FollowsTheUsersLanguageUntilAChoiceIsRecorded) {
  struct Case {
    std::string_view name;
    std::string_view locale;
  };
  constexpr Case kCases[] = {{"ja_JP", "ja"}, {"ja-JP", "ja"}, {"JA", "ja"}, {" ja ", "ja"},
                             {"jam", "en"},   {"en-US", "en"}, {"", "en"},   {"C", "en"}};
  for (const auto& c : kCases) EXPECT_EQ(normalise_ui_locale(c.name), c.locale) << c.name;

  LocaleEnvironment env;
  EXPECT_EQ(preferred_ui_language_name(), "");
  env.set("LANGUAGE", "ja:en");
  EXPECT_EQ(preferred_ui_language_name(), "ja");
  env.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(preferred_ui_language_name(), "en_US");
  env.set("LC_MESSAGES", "");
  env.set("LC_ALL", "ja_JP.eucJP@euro");
  EXPECT_EQ(preferred_ui_language_name(), "ja_JP");
  EXPECT_EQ(resolve_ui_locale(), "ja");
  env.set("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(resolve_ui_locale(), "en");

  set_ui_locale("EN");  // case matters: ignored
  EXPECT_EQ(resolve_ui_locale(), "en");
  set_ui_locale("ja");
  env.set("LC_ALL", "en_US");
  EXPECT_EQ(resolve_ui_locale(), "ja");
}

TEST_F(UiLocaleTest, PacksBecomeLocalesOnlyOnceLoaded) {
  write_pack("klingon", "[Management]\ntray.exit=Qapla\nlocale.nativeName=tlhIngan\n");
  set_ui_locale("klingon");
  EXPECT_NE(resolve_ui_locale(), "klingon");
  EXPECT_EQ(ui_text("klingon", UiTextKey::TrayExit), "Exit");  // never loaded: English

  const UiPack pack = load_ui_language_pack(root_.path(), "klingon");
  ASSERT_TRUE(pack);
  set_ui_locale("klingon");
  EXPECT_EQ(resolve_ui_locale(), "klingon");
  EXPECT_EQ(ui_text("klingon", UiTextKey::TrayExit), "Qapla");
  EXPECT_EQ(ui_text("klingon", UiTextKey::TrayOpenAdmin), "Open admin page");
  EXPECT_EQ(ui_locale_native_name("klingon", pack), "tlhIngan");
  EXPECT_EQ(ui_locale_native_name("ja", nullptr), "日本語");
  EXPECT_EQ(ui_locale_native_name("klingon", nullptr), std::nullopt);
}

TEST_F(UiLocaleTest, BuiltinNamesAndBadPacksAreNotLoaded) {
  write_pack("EN", "[Management]\ntray.exit=x\n");
  EXPECT_FALSE(load_ui_language_pack(root_.path(), "EN"));
  EXPECT_FALSE(cached_ui_language_pack("EN"));
  EXPECT_FALSE(load_ui_language_pack(root_.path(), "bad.name"));

  write_pack("unknownonly", "[Management]\nfoo=1\nbar=2\n[Main]\nNOPE=3\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_ui_language_pack(root_.path(), "unknownonly"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_UI_LANGUAGE_SKIPPED name=unknownonly variable=bar reason=unknown_key\n"
            "BRELLIX_UI_LANGUAGE_SKIPPED name=unknownonly variable=foo reason=unknown_key\n");
  set_ui_locale("unknownonly");
  EXPECT_NE(resolve_ui_locale(), "unknownonly");
}

TEST_F(UiLocaleTest, CacheFollowsTheFile) {
  write_pack("cached", "[Management]\ntray.exit=One\nbogus=1\n");
  ::testing::internal::CaptureStderr();
  const UiPack first = load_ui_language_pack(root_.path(), "cached");
  ASSERT_TRUE(first);
  // Answered from the cache: the file is not read again, nothing is reported.
  EXPECT_EQ(load_ui_language_pack(root_.path(), "cached"), first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "BRELLIX_UI_LANGUAGE_SKIPPED name=cached variable=bogus reason=unknown_key\n");

  write_pack("cached", "[Management]\ntray.exit=Two!\n");  // new size
  const UiPack second = load_ui_language_pack(root_.path(), "cached");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(ui_text("cached", UiTextKey::TrayExit), "Two!");
  EXPECT_EQ(first->at("tray.exit"), "One");  // a dropped pack stays valid

  std::filesystem::remove(pack_file("cached"));
  EXPECT_FALSE(load_ui_language_pack(root_.path(), "cached"));
  EXPECT_FALSE(cached_ui_language_pack("cached"));
}

TEST_F(UiLocaleTest, RenderingFallsBackToEnglishThenToTheKeyName) {
  write_pack("partial", "[Management]\ntray.exitDetail={count} will go\n");
  ASSERT_TRUE(load_ui_language_pack(root_.path(), "partial"));
  EXPECT_EQ(render_ui_text("partial", UiTextKey::TrayExitDetail, {{"count", "3"}}), "3 will go");
  EXPECT_EQ(render_ui_text("partial", UiTextKey::TrayExit, {}), "Exit");
  EXPECT_EQ(render_ui_text("ja", UiTextKey::TrayExitDetail, {{"count", "3"}}),
            "接続中の 3 人は切断されます。");
  EXPECT_EQ(render_ui_text("ja", UiTextKey::TrayExitDetail, {{"other", "3"}}), "tray.exitDetail");
  EXPECT_EQ(render_ui_text("nowhere", UiTextKey::TrayExit, {}), "Exit");
}

TEST_F(UiLocaleTest, TemplateHeaderKeepsTheSlotLiterally) {
  const std::string header = render_ui_text(
      "en", UiTextKey::ProtocolLanguageTemplateHeader,
      {{"count", "560"}, {"extension", "lng"}, {"directory", "languages"}, {"slot", "{name}"}});
  EXPECT_TRUE(header.starts_with("Brellix language file template (560 entries).\n"));
  EXPECT_NE(header.find("Keep every {name} slot"), std::string::npos);
  const std::string text = write_language_template(builtin_text_map(), header);
  EXPECT_TRUE(text.starts_with("; Brellix language file template (560 entries).\n; Rename"));
}

TEST_F(UiLocaleTest, ListingKeepsPacksThatServeTheInterface) {
  write_pack("zeta", "[Management]\ntray.exit=z\n");
  write_pack("alpha", "[Management]\ntray.exit=a\n");
  write_pack("protocolonly", "[Main]\nRECONNECT=x\n");
  write_pack("ja", "[Management]\ntray.exit=j\n");
  write_file(root_.path() / "languages" / "other.txt", "[Management]\ntray.exit=t\n");
  write_file(root_.path() / "languages" / "bad.name.lng", "[Management]\ntray.exit=t\n");
  EXPECT_EQ(list_language_packs(root_.path()), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(list_language_packs(root_.path() / "missing").empty());
}

}  // namespace
}  // namespace brellix::texts

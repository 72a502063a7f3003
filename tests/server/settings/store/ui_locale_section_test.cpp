#include "settings/store/ui_locale_section.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace brellix::settings {
namespace {

class UiLocaleTest : public testing::StoreTest {
 protected:
  UiLocaleServices services() {
    UiLocaleServices s;
    s.list_language_packs = [this](const std::filesystem::path& root) {
      EXPECT_EQ(root, dir_.path());
      return packs_;
    };
    s.language_pack_loads = [this](const std::filesystem::path&, std::string_view name) {
      return std::find(packs_.begin(), packs_.end(), name) != packs_.end();
    };
    s.set_ui_locale = [this](std::string_view locale) { current_ = locale; };
    return s;
  }
  std::vector<std::string> packs_{"de-DE"};
  std::string current_ = "unset";
};

TEST_F(UiLocaleTest, EnsureCreatesTheDefaultRowOnce) {
  auto none = load_management_ui_locale(database_, services());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto ensured = ensure_management_ui_locale(database_, services());
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, (UiLocaleState{"ja", 1}));
  EXPECT_EQ(current_, "ja");
  EXPECT_EQ(section_json("management_ui"), R"({"locale":"ja"})");
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'management_ui'"), "management-ui-default");
  EXPECT_EQ(*ensure_management_ui_locale(database_, services()), (UiLocaleState{"ja", 1}));
}

TEST_F(UiLocaleTest, StoredLocales) {
  struct Case {
    std::string_view document;
    std::optional<std::string_view> effective;
    UiLocaleErrorKind error = UiLocaleErrorKind::Document;
  };
  const Case cases[] = {
      {R"({"locale":"en"})", "en"},
      {R"(["de-DE"])", "de-DE"},
      {R"({"locale":"fr"})", "en"},  // a pack that does not load
      {R"({"locale":"f r"})", std::nullopt, UiLocaleErrorKind::InvalidLocale},
      {R"({"locale":"ja","theme":"dark"})", std::nullopt, UiLocaleErrorKind::Document},
  };
  for (const auto& c : cases) {
    exec("INSERT OR REPLACE INTO app_settings VALUES ('management_ui', 4, ?1, 'x', 'x')", {c.document});
    auto loaded = load_management_ui_locale(database_, services());
    if (c.effective) {
      ASSERT_TRUE(loaded && *loaded) << c.document;
      EXPECT_EQ((*loaded)->locale, *c.effective);
      EXPECT_EQ(current_, *c.effective);
    } else {
      ASSERT_FALSE(loaded) << c.document;
      EXPECT_EQ(loaded.error().kind, c.error) << c.document;
    }
  }
  EXPECT_EQ(section_json("management_ui"), R"({"locale":"ja","theme":"dark"})");
}

TEST_F(UiLocaleTest, UpdateIsACompareAndSet) {
  ASSERT_TRUE(ensure_management_ui_locale(database_, services()));
  auto unknown = update_management_ui_locale(database_, services(), 1, "fr", "admin");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, UiLocaleErrorKind::InvalidLocale);
  auto stale = update_management_ui_locale(database_, services(), 7, "en", "admin");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, UiLocaleErrorKind::RevisionConflict);
  EXPECT_EQ(current_, "ja");
  auto changed = update_management_ui_locale(database_, services(), 1, "en", "admin");
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (UiLocaleState{"en", 2}));
  EXPECT_EQ(current_, "en");
  EXPECT_EQ(text("SELECT updated_by FROM app_settings WHERE section = 'management_ui'"), "admin");
  ASSERT_TRUE(update_management_ui_locale(database_, services(), 2, "de-DE", "admin"));
  EXPECT_EQ(update_management_ui_locale(database_, services(), UINT64_MAX, "en", "a").error().kind,
            UiLocaleErrorKind::InvalidRevision);
}

}  // namespace
}  // namespace brellix::settings

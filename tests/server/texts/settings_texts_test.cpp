#include "texts/settings_texts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/store/neighbour_services.h"
#include "settings/store/open_nap_settings.h"
#include "texts/protocol_text.h"

namespace brellix::texts {
namespace {

constexpr auto kJa = settings::ProtocolLocale::JaJp;
constexpr auto kEn = settings::ProtocolLocale::En;

class SettingsTextsTest : public ::testing::Test {
 protected:
  void SetUp() override { install_settings_text_lookup(); }
  void TearDown() override {
    settings::install_protocol_text_lookup(nullptr);
    install_override_table(nullptr);
  }
};

TEST_F(SettingsTextsTest, TheStoreSeesTheCatalogueByName) {
  struct Case {
    std::string_view name;
    settings::ProtocolLocale locale;
    Key key;
  };
  const Case cases[] = {
      {settings::kInviteAliasText, kJa, Key::INVITE_ALIAS},
      {settings::kConsentAcceptPhraseText, kEn, Key::CONSENT_ACCEPT_PHRASE},
      {settings::kConsentDefaultBodyText, kJa, Key::CONSENT_DEFAULT_BODY},
  };
  for (const auto& c : cases) {
    const auto text = settings::lookup_protocol_text(c.name, c.locale);
    EXPECT_FALSE(text.empty()) << c.name;
    EXPECT_EQ(text, builtin_protocol_text(c.key, c.locale)) << c.name;
  }
  EXPECT_EQ(settings::lookup_protocol_text("NO_SUCH_TEXT", kJa), "");
}

TEST_F(SettingsTextsTest, FirstRunSnapshotTakesItsTextsFromTheCatalogueAndItsOverrides) {
  auto first = settings::default_settings_snapshot("first.example");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->invite_alias, "招待");
  EXPECT_EQ(first->consent.body, builtin_protocol_text(Key::CONSENT_DEFAULT_BODY, kJa));
  EXPECT_EQ(first->consent.accept_phrase, "同意します");

  // A language pack's text wins, as for every text the clients see.
  auto table = std::make_unique<OverrideTable>();
  table->slots[key_slot(Key::INVITE_ALIAS)] = "ようこそ 招待";
  install_override_table(std::move(table));
  auto packed = settings::default_settings_snapshot("first.example");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->invite_alias, "ようこそ");
}

}  // namespace
}  // namespace brellix::texts

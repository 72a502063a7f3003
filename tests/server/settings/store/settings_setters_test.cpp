#include "settings/store/settings_setters.h"

#include <gtest/gtest.h>

#include "settings/runtime_document_migrations.h"

namespace brellix::settings {
namespace {

OpenNapSettings base() {
  auto settings = new_settings_snapshot({SocketEndpoint{IpAddress::v4(0, 0, 0, 0), 8888}}, 100, 8192, 60, 0,
                                        "server", ProtocolLocale::JaJp, false, std::nullopt, 1);
  EXPECT_TRUE(settings);
  return *settings;
}

TEST(SettingsSetters, ListenerSettingsCheckSessionsAndTimeout) {
  EXPECT_TRUE(apply_listener_settings(base(), {}, 65535, LoginTimeout{1, 0}));
  EXPECT_FALSE(apply_listener_settings(base(), {}, 0, LoginTimeout{1, 0}));
  EXPECT_FALSE(apply_listener_settings(base(), {}, 65536, LoginTimeout{1, 0}));
  EXPECT_FALSE(apply_listener_settings(base(), {}, 10, LoginTimeout{0, 0}));
}

TEST(SettingsSetters, UpdateCheckEndpoint) {
  struct Case {
    std::string_view endpoint;
    std::optional<std::string_view> stored;
  };
  const std::string fallback = default_update_check_endpoint();
  const Case cases[] = {
      {"   ", fallback}, {"https://", "https://"}, {" https://x/y ", "https://x/y"}, {"HTTPS://x", std::nullopt},
      {"http://x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = apply_update_check_settings(base(), false, c.endpoint);
    ASSERT_EQ(result.has_value(), c.stored.has_value()) << c.endpoint;
    if (result) {
      EXPECT_EQ(result->update_check_endpoint, *c.stored);
    }
  }
}

TEST(SettingsSetters, DisplayName) {
  auto named = set_display_name(base(), "  my fine server  ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->display_name, "my_fine_server");
  EXPECT_FALSE(set_display_name(base(), "a\"b"));
  EXPECT_FALSE(set_display_name(base(), std::string(254, 'n')));
  EXPECT_TRUE(set_display_name(base(), std::string(253, 'n')));
  auto emptied = set_display_name(base(), "   ");
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->display_name, "");
  EXPECT_FALSE(set_display_name(base(), "\xF0\x9F\x98\x80"));  // outside CP932
}

TEST(SettingsSetters, InviteAlias) {
  struct Case {
    std::string_view alias;
    bool accepted;
  };
  const Case cases[] = {
      {"BaN", false},     {"ban2", true},   {"~x", false},       {">x", false},
      {"point", false},   {"POINT", false}, {"two words", false}, {"", true},
      {"HELP", false},    {"join", true},   {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefg"), false},
      {std::string_view("abcdefghijklmnopqrstuvwxyzabcdef"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(set_invite_alias(base(), c.alias).has_value(), c.accepted) << c.alias;
  auto kept = set_invite_alias(base(), "  Join ");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->invite_alias, "Join");
}

TEST(SettingsSetters, ProtocolLanguageNameNeverRefuses) {
  EXPECT_EQ(set_protocol_language_name(base(), "with space").protocol_language_name, "");
  const std::string name = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(set_protocol_language_name(base(), " " + name + " ").protocol_language_name, name);
  EXPECT_EQ(set_protocol_language_name(base(), "x" + name).protocol_language_name, "");
}

TEST(SettingsSetters, RoleLabels) {
  using Labels = RoleLabelSet;
  EXPECT_FALSE(apply_role_display_names(base(), Labels{"Leech", "User", "ADMIN", "Admin", "Elite", "Console"}));
  EXPECT_TRUE(apply_role_display_names(base(), Labels{"Leech", "User", "Admin", "Admin ", "Elite", "Console"}));
  EXPECT_FALSE(apply_role_display_names(base(), Labels{"Leech", "User", "Mod\t", "Admin", "Elite", "Console"}));
  EXPECT_TRUE(apply_role_display_names(base(), Labels{"Leech", "User", "Mod\xE3\x80\x80", "Admin", "Elite", "Console"}));
  EXPECT_FALSE(apply_role_display_names(base(), Labels{"", "User", "Mod", "Admin", "Elite", "Console"}));
  // Non-ASCII letters fold too: Greek capital and small alpha.
  EXPECT_FALSE(apply_role_display_names(base(), Labels{"\xCE\x91", "\xCE\xB1", "Mod", "Admin", "Elite", "Console"}));
}

TEST(SettingsSetters, Consent) {
  ConsentSettings consent;
  consent.enabled = true;
  consent.accept_phrase = "   ";
  consent.body = "body";
  EXPECT_FALSE(apply_consent_settings(base(), consent));
  consent.enabled = false;
  consent.accept_phrase = "";
  EXPECT_TRUE(apply_consent_settings(base(), consent));
  consent.accept_phrase = std::string(65, 'p');
  EXPECT_FALSE(apply_consent_settings(base(), consent));
  consent.accept_phrase = " I agree ";
  consent.mistype_ban_hours = 0;
  EXPECT_FALSE(apply_consent_settings(base(), consent));
  consent.mistype_ban_enabled = false;
  auto applied = apply_consent_settings(base(), consent);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->consent.accept_phrase, "I agree");
  consent.retention_days = 0;
  EXPECT_FALSE(apply_consent_settings(base(), consent));
}

TEST(SettingsSetters, ForceEnterRules) {
  ForceEnterSettings rules;
  rules.rules = {ForceEnterRule{"#Lobby", {ForceEnterLevel::User}}, ForceEnterRule{"#lobby", {ForceEnterLevel::Leech}}};
  EXPECT_TRUE(apply_force_enter_rules(base(), rules));
  rules.rules.push_back(ForceEnterRule{"#lobby", {ForceEnterLevel::Admin}});
  EXPECT_FALSE(apply_force_enter_rules(base(), rules));
  rules.rules = {ForceEnterRule{"#a", {}}};
  EXPECT_FALSE(apply_force_enter_rules(base(), rules));
  rules.rules = {ForceEnterRule{"#a", {ForceEnterLevel::User, ForceEnterLevel::User}}};
  EXPECT_FALSE(apply_force_enter_rules(base(), rules));
  rules.rules = {ForceEnterRule{"", {ForceEnterLevel::User}}};
  EXPECT_FALSE(apply_force_enter_rules(base(), rules));
}

TEST(SettingsSetters, AnnouncementAndLoginNoticeSenders) {
  EXPECT_TRUE(apply_announcement_settings(base(), true, 1, 1, "Herald", ""));
  EXPECT_FALSE(apply_announcement_settings(base(), true, 0, 1, "Herald", ""));
  EXPECT_FALSE(apply_announcement_settings(base(), true, 1, 0, "Herald", ""));
  EXPECT_FALSE(apply_announcement_settings(base(), true, 1, 1, "Her ald", ""));
  EXPECT_FALSE(apply_login_notice_settings(base(), true, "", "body"));
  EXPECT_FALSE(apply_client_block_rules(base(), {ClientBlockRule{}}));
}

TEST(SettingsSetters, CommonPasswordLifecycle) {
  EXPECT_FALSE(apply_login_settings(base(), true, 1, true, std::nullopt));
  EXPECT_FALSE(apply_login_settings(base(), true, 2, false, std::nullopt));
  auto set = apply_login_settings(base(), true, 0, true, std::string("secret"));
  ASSERT_TRUE(set);
  ASSERT_TRUE(set->common_password);
  EXPECT_TRUE(check_common_password_hash(*set->common_password));
  const std::string hash = *set->common_password;
  auto off = apply_login_settings(*set, true, 0, false, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->common_password);
  EXPECT_EQ(off->retained_common_password_hash, hash);
  auto on = apply_login_settings(*off, true, 0, true, std::nullopt);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->common_password, hash);
}

TEST(SettingsSetters, CommonPasswordText) {
  EXPECT_TRUE(hash_common_password(std::string(1024, 'p')));
  EXPECT_FALSE(hash_common_password(std::string(1025, 'p')));
  EXPECT_FALSE(hash_common_password("tab\there"));
  EXPECT_FALSE(hash_common_password("del\x7f"));
  EXPECT_TRUE(hash_common_password("\xE3\x81\x82"));
}

TEST(SettingsSetters, ServerNameChecksInOrder) {
  EXPECT_EQ(check_server_name("", 8192), ServerNameCheck::Empty);
  EXPECT_EQ(check_server_name("a\"\x01", 8192), ServerNameCheck::ControlCharacter);
  EXPECT_EQ(check_server_name("a\"b", 8192), ServerNameCheck::DoubleQuote);
  EXPECT_EQ(check_server_name("\xF0\x9F\x98\x80", 8192), ServerNameCheck::NotCp932);
  EXPECT_EQ(check_server_name(std::string(300, 'x'), 200), ServerNameCheck::FrameTooLarge);
  EXPECT_EQ(check_server_name("server.example", 8192), ServerNameCheck::Accepted);
}

}  // namespace
}  // namespace brellix::settings

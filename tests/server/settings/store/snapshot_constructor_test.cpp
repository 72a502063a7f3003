#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "settings/store/open_nap_settings.h"
#include "texts/protocol_text.h"

namespace brellix::settings {
namespace {

std::vector<SocketEndpoint> one_endpoint() { return {SocketEndpoint{IpAddress::v4(0, 0, 0, 0), 8888}}; }

SettingsResult<OpenNapSettings> construct(std::uint64_t sessions, std::uint64_t payload, std::uint64_t seconds,
                                          std::uint32_t nanos, std::string name, std::uint64_t level) {
  return new_settings_snapshot(one_endpoint(), sessions, payload, seconds, nanos, std::move(name),
                               ProtocolLocale::JaJp, false, std::nullopt, level);
}

TEST(SnapshotConstructor, ChecksLimitsTimeoutNameAndLevel) {
  struct Case {
    std::uint64_t sessions, payload, seconds;
    std::uint32_t nanos;
    std::string name;
    std::uint64_t level;
    bool accepted;
  };
  const Case cases[] = {
      {1, 1, 60, 0, "", 1, false},  // the version line cannot fit one byte
      {1, 65535, 60, 0, "n", 1, true},
      {65535, 65535, 60, 0, "n", 0, true},
      {0, 65535, 60, 0, "n", 1, false},
      {65536, 65535, 60, 0, "n", 1, false},
      {1000, 0, 60, 0, "n", 1, false},
      {1000, 65536, 60, 0, "n", 1, false},
      {1000, 65535, 0, 0, "n", 1, false},
      {1000, 65535, 0, 1, "n", 1, true},
      {1000, 65535, 60, 0, "a\nb", 1, false},
      {1000, 65535, 60, 0, "a\rb", 1, false},
      {1000, 65535, 60, 0, std::string("a\0b", 3), 1, false},
      {1000, 65535, 60, 0, "", 1, true},  // empty passes here; saves refuse it
      {1000, 65535, 60, 0, "n", 2, false},
      {1000, 100, 60, 0, std::string(200, 'x'), 1, false},
  };
  for (const auto& c : cases) {
    auto result = construct(c.sessions, c.payload, c.seconds, c.nanos, c.name, c.level);
    EXPECT_EQ(result.has_value(), c.accepted) << c.sessions << " " << c.payload << " " << c.name.size();
    if (!result) {
      EXPECT_EQ(describe(result.error()), "invalid OpenNap settings");
    }
  }
}

TEST(SnapshotConstructor, CommonPasswordIsHeldTwiceAndDefaultsApply) {
  auto result = new_settings_snapshot(one_endpoint(), 10, 8192, 1, 500000000, "srv", ProtocolLocale::En, true,
                                      std::string("$argon2id$hash"), 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->common_password, "$argon2id$hash");
  EXPECT_EQ(result->retained_common_password_hash, "$argon2id$hash");
  EXPECT_EQ(result->login_timeout, (LoginTimeout{1, 500000000}));
  EXPECT_EQ(result->console_username, "Admin");
  EXPECT_TRUE(result->blocked_transfer_ports.empty());
  EXPECT_EQ(result->role_display_names, canonical_role_labels());
  EXPECT_EQ(result->consent.mistype_ban_attempts, 9);
  EXPECT_FALSE(result->consent.enabled);
  EXPECT_TRUE(result->listen_ipv6);
  EXPECT_FALSE(result->multi_login_enabled);
}

// The invite alias is the first word of its protocol text and the accept
// phrase is trimmed; a language pack's text wins, as for every text the
// clients see. Both the constructed snapshot and the first-run one take
// their texts from the catalogue in the snapshot's locale.
TEST(SnapshotConstructor, InviteAliasAndConsentTextsComeFromTheProtocolTexts) {
  auto en = new_settings_snapshot(one_endpoint(), 10, 8192, 60, 0, "srv", ProtocolLocale::En, false,
                                  std::nullopt, 1);
  auto ja = new_settings_snapshot(one_endpoint(), 10, 8192, 60, 0, "srv", ProtocolLocale::JaJp, false,
                                  std::nullopt, 1);
  auto first = default_settings_snapshot("first.example");
  ASSERT_TRUE(en && ja && first);
  EXPECT_EQ(ja->invite_alias, "\xE6\x8B\x9B\xE5\xBE\x85");
  EXPECT_EQ(ja->consent.accept_phrase, "\xE5\x90\x8C\xE6\x84\x8F\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x99");
  EXPECT_EQ(ja->consent.body, texts::builtin_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, ProtocolLocale::JaJp));
  EXPECT_FALSE(en->consent.body.empty());
  EXPECT_EQ(en->consent.body, texts::builtin_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, ProtocolLocale::En));
  EXPECT_EQ(first->invite_alias, ja->invite_alias);
  EXPECT_EQ(first->consent.body, ja->consent.body);

  auto table = std::make_unique<texts::OverrideTable>();
  table->slots[texts::key_slot(texts::Key::INVITE_ALIAS)] = "  join now";
  table->slots[texts::key_slot(texts::Key::CONSENT_ACCEPT_PHRASE)] = " I agree \n";
  table->slots[texts::key_slot(texts::Key::CONSENT_DEFAULT_BODY)] = "Body {phrase}";
  texts::install_override_table(std::move(table));
  auto packed = new_settings_snapshot(one_endpoint(), 10, 8192, 60, 0, "srv", ProtocolLocale::En, false,
                                      std::nullopt, 1);
  auto packed_first = default_settings_snapshot("first.example");
  texts::install_override_table(nullptr);
  ASSERT_TRUE(packed && packed_first);
  EXPECT_EQ(packed->invite_alias, "join");
  EXPECT_EQ(packed->consent.accept_phrase, "I agree");
  EXPECT_EQ(packed->consent.body, "Body {phrase}");
  EXPECT_EQ(packed_first->invite_alias, "join");
}

TEST(SnapshotConstructor, FirstRunSnapshotHasARandomConsoleName) {
  auto first = default_settings_snapshot("server.example");
  auto second = default_settings_snapshot("server.example");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->endpoints, one_endpoint());
  EXPECT_EQ(first->max_sessions, 1000u);
  EXPECT_EQ(first->max_payload, 65535u);
  EXPECT_EQ(first->login_timeout, (LoginTimeout{60, 0}));
  EXPECT_FALSE(first->allow_unregistered);
  EXPECT_EQ(first->unregistered_level, 1u);
  EXPECT_FALSE(first->common_password);
  ASSERT_EQ(first->console_username.size(), 16u);
  EXPECT_EQ(first->console_username.substr(0, 8), "Console-");
  EXPECT_EQ(first->console_username.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_NE(first->console_username, second->console_username);
  EXPECT_FALSE(default_settings_snapshot("bad\nname"));
}

TEST(SnapshotConstructor, ConsoleNameFollowsTheNameMode) {
  auto settings = default_settings_snapshot("srv");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(set_console_username(*settings, "a b"));
  EXPECT_FALSE(set_console_username(*settings, "\xE7\xAE\xA1\xE7\x90\x86"));  // not ASCII
  settings->allow_two_byte_username = true;
  auto wide = set_console_username(*settings, "\xE7\xAE\xA1\xE7\x90\x86");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->console_username, "\xE7\xAE\xA1\xE7\x90\x86");
}

TEST(ServerId, FormatsAndParsesTheHyphenatedForm) {
  ServerId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto text = format_server_id(id);
  EXPECT_EQ(text, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(parse_server_id(text), id);
  EXPECT_FALSE(parse_server_id("a0a1a2a3a4a5-a6a7-a8a9-aaabacadaeaf"));
  EXPECT_FALSE(parse_server_id("zz"));
}

// A switch of the protocol locale takes along the first-start texts still
// as the first start stored them; what the operator wrote stays.
TEST(SnapshotConstructor, ASwitchedLocaleTakesAlongTheUntouchedFirstStartTexts) {
  auto made = default_settings_snapshot("e2e.example");
  ASSERT_TRUE(made);
  OpenNapSettings japanese = *made;
  ASSERT_EQ(japanese.protocol_locale, ProtocolLocale::JaJp);
  ASSERT_EQ(japanese.consent.accept_phrase, "同意します");
  ASSERT_EQ(japanese.invite_alias, "招待");

  OpenNapSettings switched = japanese;
  switched.protocol_locale = ProtocolLocale::En;
  switched = follow_protocol_locale_defaults(std::move(switched), ProtocolLocale::JaJp);
  EXPECT_EQ(switched.consent.accept_phrase, "I agree");
  EXPECT_EQ(switched.consent.body, texts::builtin_protocol_text(texts::Key::CONSENT_DEFAULT_BODY, ProtocolLocale::En));
  EXPECT_EQ(switched.invite_alias, "");

  OpenNapSettings edited = japanese;
  edited.consent.accept_phrase = "はい";
  edited.consent.body = "ルールを守ってください。";
  edited.invite_alias = "誘う";
  edited.protocol_locale = ProtocolLocale::En;
  edited = follow_protocol_locale_defaults(std::move(edited), ProtocolLocale::JaJp);
  EXPECT_EQ(edited.consent.accept_phrase, "はい");
  EXPECT_EQ(edited.consent.body, "ルールを守ってください。");
  EXPECT_EQ(edited.invite_alias, "誘う");

  // And back: the English defaults become Japanese again.
  switched.protocol_locale = ProtocolLocale::JaJp;
  switched = follow_protocol_locale_defaults(std::move(switched), ProtocolLocale::En);
  EXPECT_EQ(switched.consent.accept_phrase, "同意します");
  EXPECT_EQ(switched.consent.body, japanese.consent.body);
}

}  // namespace
}  // namespace brellix::settings

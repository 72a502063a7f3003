#include "texts/protocol_text.h"

#include <gtest/gtest.h>

#include <vector>

#include <memory>
#include <string>

namespace brellix::texts {
namespace {

constexpr auto kJa = ProtocolLocale::JaJp;
constexpr auto kEn = ProtocolLocale::En;

// Every test that installs a table leaves none behind.
class ProtocolTextTest : public ::testing::Test {
 protected:
  void TearDown() override { install_override_table(nullptr); }

  static void install_one(Key key, std::string text) {
    auto table = std::make_unique<OverrideTable>();
    table->slots[key_slot(key)] = std::move(text);
    install_override_table(std::move(table));
  }
};

TEST_F(ProtocolTextTest, EveryKeyHasSectionNameAndTextsWithOnePlaceholderSet) {
  std::set<std::string_view> names;
  std::set<std::string_view> all_placeholders;
  for (std::size_t i = 0; i < kAllKeys.size(); ++i) {
    const Key key = kAllKeys[i];
    ASSERT_EQ(key_slot(key), i);
    EXPECT_TRUE(names.insert(key_name(key)).second) << key_name(key);
    const auto ja = builtin_protocol_text(key, kJa);
    const auto en = builtin_protocol_text(key, kEn);
    EXPECT_EQ(extract_placeholders(ja), extract_placeholders(en)) << key_name(key);
    if (key != Key::INVITE_ALIAS) {
      EXPECT_FALSE(en.empty()) << key_name(key);
    }
    EXPECT_FALSE(ja.empty()) << key_name(key);
    for (auto name : extract_placeholders(en)) all_placeholders.insert(name);
  }
  EXPECT_EQ(kKeyCount, 539u);
  EXPECT_EQ(all_placeholders.size(), 107u);
}

TEST_F(ProtocolTextTest, SectionsFollowTheKeyRanges) {
  struct Case {
    std::uint16_t key;
    std::string_view section;
  };
  constexpr Case kCases[] = {
      {0, "Main"},       {106, "Main"},     {107, "Registered"}, {110, "Registered"},
      {111, "Channels"}, {148, "Channels"}, {149, "Admin"},      {150, "Admin"},
      {151, "Channels"}, {178, "Channels"}, {179, "Users"},      {205, "Users"},
      {206, "Servers"},  {247, "Servers"},  {248, "Share"},      {265, "Share"},
      {266, "Admin"},    {302, "Admin"},    {303, "Stats"},      {321, "Stats"},
      {322, "Help"},     {442, "Help"},     {443, "Services"},   {529, "Services"},
      {530, "Log"},      {531, "Log"},      {532, "Mail"},       {538, "Mail"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(key_section(static_cast<Key>(c.key)), c.section) << c.key;
  }
}

TEST_F(ProtocolTextTest, TrickyBuiltinTextsAreExact) {
  struct Case {
    Key key;
    ProtocolLocale locale;
    std::string_view text;
  };
  const Case kCases[] = {
      {Key::POINT_BALANCE_LINE, kEn, "<current point>  {username}: {balance}"},
      {Key::SERVER_PASSWORDS_RESET_PREFIX, kJa, "すべてのサーバーパスワードを '"},
      {Key::SERVER_PASSWORDS_RESET_SUFFIX, kEn, "'"},
      {Key::REGISTER_WALLOP, kEn,
       "{actor} registered an account for \"{target}\" (level {level_name})"},
      {Key::FRIEND_LIST_HEADING, kEn, "Friend:        \t\tTime online:"},
      {Key::USAGE_STATS_QUERY, kEn, "stats: "},
      {Key::UNKNOWN_COMMAND_PREFIX, kEn, "Unknown command \""},
      {Key::UNKNOWN_COMMAND_PREFIX, kJa, "\""},
      {Key::UNKNOWN_COMMAND_SUFFIX, kEn, "\". Type \">help\" for list of commands"},
      {Key::UNKNOWN_COMMAND_SUFFIX, kJa,
       "\"は不明なコマンドです。\">help\"でコマンド一覧が見れます。"},
      {Key::ALTER_PASS_WALLOP, kEn, "{actor} changed {target}'s password: $3"},
      {Key::CHANNEL_MOTD_0, kEn, "; "},
      {Key::INVITE_ALIAS, kEn, ""},
      {Key::INVITE_ALIAS, kJa, "招待"},
      {Key::VOICE, kJa,
       "<オペレーター{actor}> あなたに{channel}チャンネルでの発言権を与えました。"},
      {Key::PRIVATE_MESSAGE_OFFLINE_PREFIX, kEn, "user "},
      {Key::PRIVATE_MESSAGE_OFFLINE_SUFFIX, kEn, " is not online"},
      {Key::WHOIS_POINT_SUFFIX, kEn, "   Point: {balance}"},
      {Key::UNKNOWN_SERVER_COMMAND_SUFFIX, kEn, "\". Type \">server help\" for list of commands"},
      {Key::POINT_SHARE_OPERATION_DOWNLOAD, kJa, "DL"},
      {Key::BAN_DURATION_MINUTES, kEn, "0h {minutes}m {seconds}s"},
      {Key::BAN_DURATION_DAYS, kJa, "{days}日, {hours}時間, {minutes}分, {seconds}秒"},
      {Key::STATS_MAX_SIZE, kEn, "Maximum GB:    {local} local, {network} network."},
      {Key::STATS_CONNECTIONS, kEn, "{connections} connections, {transfers} transfers. "},
      {Key::STATS_UPTIME_HOURS, kEn, " hours, "},
      {Key::STATS_UPTIME_DAYS, kJa, "日, "},
      {Key::USER_MODE_HELP_4, kEn, "MBAN    \t - show/hide notification of bans from mod+"},
      {Key::USER_MODE_HELP_4, kJa, "MBAN    \t\t - mod+によるbanの告知を表示/非表示"},
      {Key::USER_MODE_HELP_28, kEn, "."},
      {Key::SERVER_HELP_3, kEn,
       ">server allowed \t\t\t- show list of servers remote admin+ can link to"},
      {Key::CHANNEL_HELP_POINT, kEn, ">point <user> <point> [reason]\t\t- give points to user"},
      {Key::ADMIN_HELP_24, kEn,
       ">admin setremote <server> [variable] [value]\t- show/change variable on remote server"},
      {Key::MSGSERV_HELP_3, kJa, "read - 伝言をぜんぶ読む"},
      {Key::MSGSERV_OFFLINE, kJa, "停止中！"},
      {Key::MSGSERV_DELIVERY_LINE, kJa, "[伝言] {date} {time} {body}"},
      {Key::REISSUE_BODY_6, kEn, "If you did not expect this, contact the server administrator."},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(builtin_protocol_text(c.key, c.locale), c.text) << key_name(c.key);
  }
}

TEST_F(ProtocolTextTest, ConsentBodyIsTheOnlyTextWithLineBreaks) {
  const auto en = builtin_protocol_text(Key::CONSENT_DEFAULT_BODY, kEn);
  EXPECT_EQ(en,
            "Please agree to the following before using this server.\n\n"
            "1. Do not break the law or public order.\n"
            "2. Do not make copyrighted works available without the rights holder's permission.\n"
            "3. Do not harass or disrupt other users.\n"
            "4. Do not interfere with the operation of this server.\n\n"
            "If you agree, reply to this message with \"{phrase}\".\n"
            "Until you agree, search, browse and download are not available.");
  EXPECT_EQ(std::count(builtin_protocol_text(Key::CONSENT_DEFAULT_BODY, kJa).begin(),
                       builtin_protocol_text(Key::CONSENT_DEFAULT_BODY, kJa).end(), '\n'),
            8);
  for (const Key key : kAllKeys) {
    if (key == Key::CONSENT_DEFAULT_BODY) continue;
    for (auto locale : {kJa, kEn}) {
      EXPECT_EQ(builtin_protocol_text(key, locale).find_first_of("\r\n"), std::string_view::npos)
          << key_name(key);
    }
  }
}

TEST_F(ProtocolTextTest, HyphenFramesAndSharedTextsHoldInBothLocales) {
  for (const Key key :
       {Key::MSGSERV_HELP_2, Key::MSGSERV_HELP_11, Key::OPERSERV_HELP_2, Key::OPERSERV_HELP_29,
        Key::CHANSERV_HELP_2, Key::CHANSERV_HELP_23, Key::NICKSERV_HELP_2, Key::NICKSERV_HELP_8}) {
    for (auto locale : {kJa, kEn}) {
      EXPECT_EQ(builtin_protocol_text(key, locale), std::string(32, '-')) << key_name(key);
    }
  }
  const std::pair<Key, Key> kSame[] = {
      {Key::DYNAMIC_CHANNEL_TOPIC, Key::CHANNEL_MOTD_5},
      {Key::INVALID_COMMAND, Key::MSGSERV_INVALID_COMMAND},
      {Key::REGISTER_INVALID_USERNAME, Key::UNUSABLE_USERNAME_LOGIN_REJECTION},
      {Key::POINT_DOWNLOAD_REFUSED, Key::POINT_FIREWALL_DOWNLOAD_REFUSED},
      {Key::SERVER_HELP_1, Key::ADMIN_HELP_1},
  };
  for (const auto& [a, b] : kSame) {
    EXPECT_EQ(builtin_protocol_text(a, kEn), builtin_protocol_text(b, kEn)) << key_name(a);
  }
}

TEST_F(ProtocolTextTest, PlaceholderExtraction) {
  struct Case {
    std::string_view text;
    std::set<std::string_view> names;
  };
  const Case kCases[] = {
      {"no braces", {}},    {"{a} and {b} and {a}", {"a", "b"}},
      {"{}", {}},           {"{a{b}", {}},
      {"{a{b} {c}", {"c"}}, {"tail {open", {}},
      {"}{x}", {"x"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(extract_placeholders(c.text), c.names) << c.text;
}

TEST_F(ProtocolTextTest, SubstitutionNeedsTheExactParameterSet) {
  struct Case {
    std::string_view text;
    std::vector<TextParam> params;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"{a}-{a}", {{"a", "x"}}, "x-x"},
      {"{a} {b}", {{"b", "2"}, {"a", "1"}}, "1 2"},
      {"{a}", {{"a", "{a}"}}, "{a}"},
      {"{} {a} {x{y} {tail", {{"a", "1"}}, "{} 1 {x{y} {tail"},
      {"plain", {}, "plain"},
      {"plain", {{"a", "1"}}, std::nullopt},
      {"{a}", {}, std::nullopt},
      {"{a}", {{"b", "1"}}, std::nullopt},
      {"{a} {b}", {{"a", "1"}, {"a", "2"}}, std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(substitute_placeholders(c.text, c.params), c.expected) << c.text;
}

TEST_F(ProtocolTextTest, RenderFallsBackToTheBuiltinText) {
  // Fits: substituted.
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kEn, {{"target", "bob"}}),
            "user bob is not online");
  // Wrong names or a repeated name: the built-in text unchanged.
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kEn, {{"user", "bob"}}),
            "user {target} is not online");
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kEn, {{"target", "a"}, {"target", "b"}}),
            "user {target} is not online");
  // No placeholders: an empty list fits, one parameter does not.
  EXPECT_EQ(render_protocol_text(Key::RECONNECT, kEn, {}), "reconnecting too fast");
  EXPECT_EQ(render_protocol_text(Key::RECONNECT, kEn, {{"a", "1"}}), "reconnecting too fast");
  // The literal "$3" stays.
  EXPECT_EQ(render_protocol_text(Key::ALTER_PASS_WALLOP, kEn, {{"actor", "a"}, {"target", "b"}}),
            "a changed b's password: $3");
}

TEST_F(ProtocolTextTest, OverridesApplyToBothLocalesAndFallBackWhenTheyDoNotFit) {
  install_one(Key::OFFLINE2, "gone: {target}");
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "gone: {target}");
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kJa), "gone: {target}");
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kJa, {{"target", "b"}}), "gone: b");
  EXPECT_EQ(lookup_protocol_text(Key::RECONNECT, kEn), "reconnecting too fast");

  install_one(Key::OFFLINE2, "gone: {nick}");
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kEn, {{"target", "b"}}), "user b is not online");
  EXPECT_EQ(render_protocol_text(Key::OFFLINE2, kEn, {{"other", "b"}}),
            "user {target} is not online");

  install_override_table(nullptr);
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "user {target} is not online");
}

TEST_F(ProtocolTextTest, EmptyTextsAreTextsAndReplacedTablesStayReadable) {
  install_one(Key::INVITE_ALIAS, "invite");
  const std::string_view held = lookup_protocol_text(Key::INVITE_ALIAS, kEn);
  EXPECT_EQ(held, "invite");
  install_one(Key::RECONNECT, "");
  EXPECT_EQ(lookup_protocol_text(Key::RECONNECT, kEn), "");
  EXPECT_EQ(lookup_protocol_text(Key::INVITE_ALIAS, kEn), "");
  EXPECT_EQ(held, "invite");  // still readable after the replacement
}

TEST_F(ProtocolTextTest, BuildOverrideTableMatchesSectionAndName) {
  PackEntries entries{
      {{"Main", "RECONNECT"}, "slow down"},
      {{"Channels", "RECONNECT"}, "wrong section"},
      {{"Management", "brand"}, "not a protocol key"},
      {{"Mail", "REISSUE_SUBJECT"}, "Subject"},
  };
  EXPECT_EQ(build_override_table(entries), 2u);
  EXPECT_EQ(lookup_protocol_text(Key::RECONNECT, kJa), "slow down");
  EXPECT_EQ(lookup_protocol_text(Key::REISSUE_SUBJECT, kEn), "Subject");
  EXPECT_EQ(lookup_protocol_text(Key::OFFLINE2, kEn), "user {target} is not online");

  EXPECT_EQ(build_override_table({}), 0u);
  EXPECT_EQ(lookup_protocol_text(Key::RECONNECT, kEn), "reconnecting too fast");
}

TEST_F(ProtocolTextTest, LookupTextsKeepsTheOrder) {
  const auto texts = lookup_protocol_texts(
      std::array{Key::MSGSERV_HELP_1, Key::RECONNECT, Key::MSGSERV_HELP_2}, kEn);
  EXPECT_EQ(texts[0], "List of MsgServ commands:");
  EXPECT_EQ(texts[1], "reconnecting too fast");
  EXPECT_EQ(texts[2], std::string(32, '-'));
}

}  // namespace
}  // namespace brellix::texts

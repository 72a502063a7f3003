// The mapping of a Tolvane configuration onto this server's settings: the
// first value that cannot be taken over, with its key, line and reason, and
// what the accepted values become.
#include "import/tolvane_config_import.h"

#include <gtest/gtest.h>

#include "testkit/tolvane_folder.h"

namespace brellix::import {
namespace {

using brellix::testing::tolvane_text;

TolvaneConfigDocument document_of(const std::vector<std::string_view>& lines) {
  auto document = read_tolvane_config(tolvane_text(lines));
  EXPECT_TRUE(document);
  return document.value_or(TolvaneConfigDocument{});
}

std::expected<TolvaneConfigMapping, TolvaneConfigIssue> map(const std::vector<std::string_view>& lines,
                                                            ConfigMappingInputs inputs = {std::nullopt, "nap.example",
                                                                                          std::nullopt}) {
  return map_tolvane_config(document_of(lines), inputs);
}

// "[Section] Key line reason" of the issue, for one-line comparisons.
std::string summary(const std::vector<std::string_view>& lines) {
  auto mapped = map(lines);
  if (mapped) return "mapped";
  const auto& issue = mapped.error();
  return "[" + issue.section + "] " + issue.key + " " + (issue.line ? std::to_string(*issue.line) : "-") + " " +
         std::string(reason_code(issue.reason));
}

TEST(TolvaneConfigMapping, RefusesTheFirstValueItCannotTakeOver) {
  struct Case {
    std::vector<std::string> lines;
    std::string_view expected;
  };
  const std::vector<Case> cases{
      {{"[Server]", "Ports=\"8888\""}, "[Server] Ports 2 enclosed-in-quotes"},
      {{"[Server]", "Ports=0 8888"}, "[Server] Ports 2 first-port-word-dropped"},
      {{"[Server]", "Ports=8888 77a7"}, "[Server] Ports 2 ambiguous-port-word"},
      {{"[Server]", "Ports=8888 8888"}, "[Server] Ports 2 duplicate-port"},
      {{"[Server]", "Ports=1 2 3 4 5 6 7 8 9"}, "[Server] Ports 2 too-many-port-words"},
      {{"[Server]", "Ports=65536"}, "[Server] Ports 2 out-of-range"},
      {{"[Server]", "Ports=-1"}, "[Server] Ports 2 out-of-range"},
      {{"[Server]", "Ports=8888", "SocketsInterface=nap.example"}, "[Server] SocketsInterface 3 not-ipv4-address"},
      {{"[Server]", "TimeoutLogin=999"}, "[Server] TimeoutLogin 2 below-one-second"},
      {{"[Server]", "TimeoutLogin=1500"}, "[Server] TimeoutLogin 2 not-whole-seconds"},
      {{"[Server]", "Language=English"}, "[Server] Language 2 unknown-language"},
      {{"[Server]", "MaxConnections=0"}, "[Server] MaxConnections 2 out-of-range"},
      {{"[Server]", "CheckLoginPass=1"}, "[Server] CheckLoginPass 2 only-0-accepted"},
      {{"[Server]", "LoginPass=a b"}, "[Server] LoginPass 2 not-graphic-ascii"},
      {{"[Server]", "LoginPass=a\"b"}, "[Server] LoginPass 2 double-quote"},
      {{"[Console]", "Speed=256"}, "[Console] Speed 2 out-of-range"},
      {{"[Console]", "Speed=11"}, "[Console] Speed 2 out-of-range"},
      {{"[Levels]", "Admin=Boss", "Elite=BOSS"}, "[Levels] Elite 3 duplicate-name"},
      {{"[Levels]", "Leech="}, "[Levels] Leech 2 empty"},
      {{"[Announcements]", "Enabled=1"}, "[Announcements] Enabled 2 only-0-accepted"},
      {{"[Other]", "LoginIMEnabled=yes"}, "[Other] LoginIMEnabled 2 not-0-or-1"},
      {{"[Server]", "DefSearchResults=0"}, "[Server] DefSearchResults 2 out-of-range"},
      {{"[Server]", "DefSearchResults=4294967296"}, "[Server] DefSearchResults 2 out-of-range"},
      {{"[Server]", "DefSearchResults=50", "MaxSearchResults=100"}, "[Server] MaxSearchResults 3 differs-from"},
      {{"[Server]", "MaxSearchResults=abc"}, "[Server] MaxSearchResults 2 not-integer"},
      {{"[Server]", "MaxSearchesPM=21"}, "[Server] MaxSearchesPM 2 out-of-range"},
      {{"[Server]", "MaxBrowseResults=500", "MaxRemoteBrowseResults=0"},
       "[Server] MaxRemoteBrowseResults 3 conflicts-with"},
      {{"[Server]", "MaxBrowseResults=-1"}, "[Server] MaxBrowseResults 2 out-of-range"},
      {{"[Other]", "RestrictSearchResultPerUser=1", "MaxSearchResultPerUser=0"},
       "[Other] MaxSearchResultPerUser 3 out-of-range"},
      {{"[Share]", "MinShareDelay=90000"}, "[Share] MinShareDelay 2 not-whole-minutes"},
      {{"[Share]", "MinShareDelay=1500"}, "[Share] MinShareDelay 2 not-whole-seconds"},
      {{"[Share]", "MinShareDelay=0"}, "[Share] MinShareDelay 2 out-of-range"},
      {{"[Share]", "MinShareSize=17592186044416"}, "[Share] MinShareSize 2 out-of-range"},
      {{"[Share]", "AutoBanByFilenameText=mp3||a|wav"}, "[Share] AutoBanByFilenameText 2 invalid-filename-rule"},
      {{"[Channels]", "FloodRepeat=5", "FloodSame=5"}, "[Channels] FloodSame 3 conflicts-with"},
      {{"[Channels]", "IRCStyle=0"}, "[Channels] IRCStyle 2 only-1-accepted"},
      {{"[Other]", "KankinEnabled=1", "[Other2]", "KankinEnabled=0"}, "[Other2] KankinEnabled 4 differs-from"},
      {{"[Channels]", "MaxChannels=16"}, "[Channels] MaxChannels 2 out-of-range"},
      {{"[Server]", "MaxConnections=1", "[Channels]", "IRCStyle=1", "ForceEnterChannel=lobby", "ForceEnter_0=1",
        "ForceEnter_1=1", "ForceEnter_2=0", "ForceEnter_3=0", "ForceEnter_4=0"},
       "[Server] MaxConnections 2 too-small-for-force-enter-channel"},
      {{"[Channels]", "IRCStyle=1", "ForceEnterChannel=lobby", "ForceEnter_0=1", "ForceEnter_1=1", "ForceEnter_2=0",
        "ForceEnter_3=0", "ForceEnter_4=0", "ForceEnterChannel2=#Lobby", "ForceEnter2_0=0", "ForceEnter2_1=1",
        "ForceEnter2_2=0", "ForceEnter2_3=0", "ForceEnter2_4=0"},
       "[Channels] ForceEnterChannel2 9 conflicts-with"},
      {{"[NewReport]", "Enabled=1", "Port=8888", "[Server]", "Ports=8888"}, "[NewReport] Port 3 conflicts-with"},
      {{"[Server]", "MaxIgnoreList=257"}, "[Server] MaxIgnoreList 2 out-of-range"},
      {{"[Server]", "MaxHotList=-1"}, "[Server] MaxHotList 2 out-of-range"},
      {{"[Other5]", "BlockIdName=a,b"}, "[Other5] BlockIdName 2 separator"},
      {{"[Other6]", "BlockPasswordLength=0"}, "[Other6] BlockPasswordLength 2 out-of-range"},
      {{"[Blocked]", "UseCustomMessage=1", "CustomMessage=pay $5"}, "[Blocked] CustomMessage 3 dollar-sign"},
      {{"[Blocked]", "CustomClient31=" + std::string(33, 'x')}, "[Blocked] CustomClient31 2 too-long"},
      {{"[Other2]", "RedirectedServer=a.example:88 B.example:99"},
       "[Other2] RedirectedServer 2 unmatchable-redirect-entry"},
      {{"[Other2]", "RedirectedServer=a.example:88 b.example:99", "RedirectedServerCheckList=1 0 1"},
       "[Other2] RedirectedServerCheckList 3 item-count-differs-from"},
      {{"[Console]", "UserMode=524288"}, "[Console] UserMode 2 unknown-user-mode-bits"},
      {{"[Share]", "EnableRating=1", "[Other5]", "EnableRating=0"}, "[Other5] EnableRating 4 differs-from"},
      {{"[Other7]", "CryptID_Key=a\x01" "b"}, "[Other7] CryptID_Key 2 control-character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(std::vector<std::string_view>(c.lines.begin(), c.lines.end())), c.expected) << c.lines.back();
  }
}

TEST(TolvaneConfigMapping, IssuesReadAsTheirTextsAndImportErrors) {
  auto refused = map({"[Share]", "AutoBanByFilenameText=mp3||a|wav"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe(config_key_error(refused.error())),
            "Tolvane config [Share] AutoBanByFilenameText (line 2) piece 3 (counting every '|'-separated piece, empty "
            "ones included) is not a usable filename rule");
  auto flood = map({"[Channels]", "FloodRepeat=5", "FloodSame=5"});
  EXPECT_EQ(describe(config_key_error(flood.error())),
            "Tolvane config [Channels] FloodSame (line 3) conflicts with [Channels] FloodRepeat");
  auto missing = map({"[Server]"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(describe(config_key_error(missing.error())), "Tolvane config [Server] ReportHost: the key is missing");
  // The INI read buffer counts CP932 bytes: half-width katakana one each.
  std::string two_byte;
  for (int i = 0; i < 1024; ++i) two_byte += "漢";
  std::string katakana;
  for (int i = 0; i < 2047; ++i) katakana += "ｱ";
  const std::string wide_line = "Leech=" + two_byte;
  const std::string narrow_line = "Leech=" + katakana;
  EXPECT_EQ(summary({"[Levels]", wide_line}), "[Levels] Leech 2 longer-than-ini-read-buffer");
  EXPECT_EQ(summary({"[Levels]", narrow_line}), "mapped");
  // Unknown keys are ignored whatever they hold.
  EXPECT_EQ(summary({"[Server]", "Unknown=" + std::string(5000, 'x')}), "mapped");
}

TEST(TolvaneConfigMapping, MapsAcceptedValuesOntoTheSnapshotAndFamilies) {
  auto mapped = map({"[Server]", "Ports=8888 abc 0 7777", "SocketsInterface=", "TimeoutLogin=30000",
                     "MaxConnections=500", "NetworkHub=0", "RegisteredOnly=0", "NoregistLeech=1",
                     "LoginPass=common!", "Language=english", "Stats=14001", "MaxHotList=300", "NoSaveLeech=1",
                     "[Console]", "User=Operator", "UserMode=18", "[Share]", "MaxShare=-5", "MinShareDelay=120000",
                     "AutoBanByFilenameText=mp3| mp3|MP3", "[Channels]", "FloodRepeat=5", "FloodSame=4",
                     "MaxChannelsTotal=50", "[NewReport]", "Attest_Cnt=3", "[Other6]",
                     "BlockPassword=aa  bb aa", "[Other5]", "BlockIdName=spam", "[Other2]",
                     "RedirectedServer=a.example:88 b.example:99", "RedirectedServerCheckList=1 0", "[Other7]",
                     "CryptID_Enable=1", "CryptID_Key=k"});
  ASSERT_TRUE(mapped) << describe(config_key_error(mapped.error()));
  const auto& settings = mapped->settings;
  ASSERT_EQ(settings.endpoints.size(), 2u);
  EXPECT_EQ(settings.endpoints[0].port, 8888);
  EXPECT_EQ(settings.endpoints[1].port, 7777);
  EXPECT_EQ(mapped->dropped_port_words, 2u);
  EXPECT_EQ(settings.login_timeout.seconds, 30u);
  EXPECT_EQ(settings.max_sessions, 500u);
  EXPECT_TRUE(settings.allow_unregistered);
  EXPECT_EQ(settings.unregistered_level, 0u);
  EXPECT_FALSE(settings.common_password);
  ASSERT_TRUE(settings.retained_common_password_hash);
  EXPECT_TRUE(settings.retained_common_password_hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_EQ(settings.protocol_locale, settings::ProtocolLocale::En);
  EXPECT_EQ(settings.stats_push_secs, 15u);
  EXPECT_EQ(settings.max_hotlist_entries, 0);
  EXPECT_TRUE(mapped->hot_list_unlimited);
  EXPECT_FALSE(settings.leech_history_persistence);
  EXPECT_EQ(settings.console_username, "Operator");
  EXPECT_FALSE(settings.share_per_user_cap);
  EXPECT_EQ(settings.min_share_grace_secs, 120u);
  EXPECT_EQ(mapped->filename_rules, (std::vector<std::string>{"mp3", "MP3"}));
  EXPECT_EQ(mapped->filename_merged_rules, 1u);
  EXPECT_EQ(settings.chat_flood_window_seconds, 10u);
  EXPECT_EQ(settings.chat_flood_total_message_count, 5u);
  EXPECT_EQ(settings.chat_flood_same_message_count, 4u);
  EXPECT_EQ(mapped->max_channels_total, 50);
  EXPECT_EQ(settings.consent.mistype_ban_attempts, 3);
  EXPECT_EQ(settings.consent.mistype_ban_hours, 24);
  EXPECT_EQ(mapped->password_deny_entries, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(mapped->user_id_fragments, (std::vector<std::string>{"spam"}));
  EXPECT_EQ(mapped->redirect_entries,
            (std::vector<RedirectListEntry>{{"a.example:88", true}, {"b.example:99", false}}));
  EXPECT_EQ(mapped->hidden_notice_modes, (std::set<std::string>{"MBAN"}));
  EXPECT_EQ(mapped->discarded_user_mode_tokens, (std::vector<std::string>{"ERROR"}));
  EXPECT_TRUE(mapped->compat_login);
  EXPECT_EQ(mapped->compat_key, "k");
  EXPECT_EQ(settings.default_ban_timeout_secs, 604800u);
  EXPECT_EQ(mapped->imported_key_count, 27u);
}

TEST(TolvaneConfigMapping, ATargetSnapshotKeepsItsListenersWithoutSocketsInterface) {
  auto target = settings::default_settings_snapshot("target.example");
  ASSERT_TRUE(target);
  target->default_ban_timeout_secs = 60;
  target->endpoints = {{settings::IpAddress::v4(127, 0, 0, 1), 7000}};
  target->max_sessions = 77;
  auto mapped = map({"[Server]", "Ports=9999", "ReportHost=imported.example"}, {*target, std::nullopt, std::nullopt});
  ASSERT_TRUE(mapped) << describe(config_key_error(mapped.error()));
  EXPECT_EQ(mapped->settings.endpoints, target->endpoints);
  EXPECT_EQ(mapped->settings.max_sessions, 77u);
  EXPECT_EQ(mapped->settings.server_fqdn, "imported.example");
  EXPECT_EQ(mapped->settings.default_ban_timeout_secs, 604800u);
  EXPECT_EQ(mapped->imported_key_count, 2u);
  // No name anywhere: the server name is missing.
  auto nameless = map({"[Server]"}, {*target, std::nullopt, std::nullopt});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().reason, ConfigReason::Missing);
  // The machine's host name is the last resort.
  auto hosted = map({"[Server]"}, {std::nullopt, std::nullopt, "host.example"});
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->server_name, "host.example");
}

TEST(TolvaneConfigMapping, ForcedChannelsAreRulesWithChannelsToCreate) {
  auto mapped = map({"[Channels]", "IRCStyle=1", "ForceEnterChannel=lobby", "ForceEnter_0=0", "ForceEnter_1=1",
                     "ForceEnter_2=1", "ForceEnter_3=0", "ForceEnter_4=0", "ForceEnterChannel2=other",
                     "ForceEnter2_0=1", "ForceEnter2_1=1", "ForceEnter2_2=1", "ForceEnter2_3=1"});
  ASSERT_TRUE(mapped) << describe(config_key_error(mapped.error()));
  ASSERT_EQ(mapped->forced_channels.size(), 1u);  // the second misses a level key
  const auto& rule = mapped->forced_channels[0];
  EXPECT_EQ(rule.name, "#lobby");
  EXPECT_EQ(rule.levels, (std::vector<settings::ForceEnterLevel>{settings::ForceEnterLevel::User,
                                                                  settings::ForceEnterLevel::Moderator}));
  EXPECT_TRUE(rule.without_leech);
  EXPECT_EQ(rule.channel.name, "#lobby");
}

TEST(TolvaneConfigMapping, KnownEntriesCountInTheFirstSectionOfTheirName) {
  const std::vector<KnownConfigEntry> known{{"Server", "Name"}, {"Server", "Port"}, {"Misc", "Motd"}};
  TolvaneConfigDocument file;
  file.sections = {
      {"SERVER", {{"name", "hub", 2}, {"Motd", "x", 3}}},
      {"server", {{"port", "8888", 5}}},  // a second section of the name is not read
      {"misc", {{"MOTD", "hello", 7}}},
  };
  EXPECT_EQ(count_known_config_entries(known, file), 2u);
  EXPECT_EQ(count_known_config_entries(known, {}), 0u);
}

}  // namespace
}  // namespace brellix::import

#include "channels/text_utilities.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "channel_fixture.h"
#include "settings/store/legacy_config_vars.h"

namespace brellix::channels {
namespace {

TEST(NameUtilitiesTest, FoldedNamesKeysAndRecipients) {
  const std::vector<std::string> users{"ABC", "x", "Abc", "Ärger"};
  auto cursor = users.begin();
  const auto nickname = [](const std::string& s) { return std::string_view(s); };
  EXPECT_EQ(**find_by_folded_name(cursor, users.end(), "abc", nickname), "ABC");
  EXPECT_EQ(**find_by_folded_name(cursor, users.end(), "abc", nickname), "Abc");
  EXPECT_FALSE(find_by_folded_name(cursor, users.end(), "abc", nickname));
  cursor = users.begin();
  EXPECT_EQ(**find_by_folded_name(cursor, users.end(), "ärger", nickname), "Ärger");

  EXPECT_EQ(collect_channel_keys({"#Main", "", std::string(33, 'x'), "#x\n"}), std::vector<std::string>{"#main"});

  testing::TestMember a(1, "a", 1), b(2, "b", 1);
  std::vector<MemberDelivery> recipients{{{}, a.member.egress, a.member.session_key},
                                         {{}, nullptr, testing::session_key(9)},
                                         {{}, b.member.egress, b.member.session_key}};
  std::vector<MemberDelivery> kept;
  next_recipient_not_excluded(recipients, {b.member.session_key}, kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].session_key, a.member.session_key);
  kept.clear();
  next_recipient_not_excluded(recipients, {}, kept);
  EXPECT_EQ(kept.size(), 2u);

  EXPECT_FALSE(take_nonempty_string(std::string()));
  EXPECT_EQ(*take_nonempty_string(std::string(" ")), " ");
  EXPECT_FALSE(format_optional_local_timestamp(false, 1000));
  EXPECT_TRUE(format_optional_local_timestamp(true, 1000));
}

TEST(NameUtilitiesTest, KillNoticeReservesASlotOrNothing) {
  auto [egress, receiver] = registry::make_unbudgeted_terminal_egress(1);
  auto notice = prepare_kill_notice(ProtocolLocale::En, egress, false, 2048, testing::session_key(1));
  ASSERT_TRUE(notice);
  EXPECT_EQ(testing::frame_text(notice->frame), "404 You were killed.");
  EXPECT_FALSE(prepare_kill_notice(ProtocolLocale::En, egress, false, 2048, testing::session_key(1)));
  notice.reset();  // the slot comes back
  EXPECT_TRUE(prepare_kill_notice(ProtocolLocale::En, egress, false, 2048, testing::session_key(1)));
}

TEST(NameUtilitiesTest, NamedValueLines) {
  std::vector<std::string> seen;
  ServerTextFrames build = [&](std::string_view text) -> std::optional<std::vector<protocol::SharedBytes>> {
    seen.emplace_back(text);
    if (text.starts_with("stop")) return std::nullopt;
    return std::vector<protocol::SharedBytes>{protocol::SharedBytes::copy_of(text)};
  };
  auto frames = format_name_value_frames({{"limit", "100"}, {"bad", "\xF0\x9F\x98\x80"}, {"stop", "x"}, {"after", "y"}},
                                         false, build);
  EXPECT_EQ(seen, (std::vector<std::string>{"limit = 100", "stop = x"}));
  EXPECT_EQ(frames.size(), 1u);
}

TEST(TextChecksTest, MotdWidths) {
  EXPECT_FALSE(widest_motd_line(";a\n;b"));
  EXPECT_FALSE(find_overlong_motd_line(";only comments", 0));
  EXPECT_EQ(motd_line_width("\xE3\x81\x82"), 3u);         // UTF-8 is the longer form
  EXPECT_EQ(motd_line_width("\xF0\x9F\x98\x80"), 4u);     // outside CP932
  EXPECT_EQ(motd_line_width("\xEF\xBD\xB1"), 3u);         // half-width kana: 1 CP932 byte
  EXPECT_EQ(find_overlong_motd_line(";c\nfits\ntoo long", 4), (OverlongLine{3, 8}));
  EXPECT_EQ(*widest_motd_line("a\r\n\nabc"), 3u);
}

TEST(TextChecksTest, VersionsBanTargetsAndStartupLines) {
  EXPECT_EQ(version_number_parts("1.1.6"), (std::vector<std::uint64_t>{1, 1, 6}));
  EXPECT_EQ(version_number_parts("1..2"), (std::vector<std::uint64_t>{1, 0, 2}));
  EXPECT_EQ(version_number_parts("1.x"), (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(version_number_parts("+3"), std::vector<std::uint64_t>{3});
  EXPECT_EQ(version_number_parts("99999999999999999999"), std::vector<std::uint64_t>{0});

  EXPECT_FALSE(has_invalid_ban_target_char("  name  "));
  EXPECT_TRUE(has_invalid_ban_target_char("na me"));
  EXPECT_TRUE(has_invalid_ban_target_char("a!b"));
  EXPECT_TRUE(has_invalid_ban_target_char("a\"b"));
  EXPECT_TRUE(has_invalid_ban_target_char("a\xE3\x80\x80" "b"));

  EXPECT_EQ(pick_startup_failure_line({"x", "{\"stage\":\"db\"}", "later"}), "{\"stage\":\"db\"}");
  EXPECT_EQ(pick_startup_failure_line({"first", "last", "  "}), "last");
  EXPECT_EQ(pick_startup_failure_line({" ", ""}), "");
}

TEST(TextChecksTest, RedactionAndPickers) {
  for (const char* key : {"Password", "pass_word", "api_key", "API-Key", "link_secret", "Authorization"}) {
    EXPECT_TRUE(is_sensitive_json_key(key)) << key;
  }
  EXPECT_FALSE(is_sensitive_json_key("passwords"));
  EXPECT_EQ(redact_json_entry("token", "abc").second, "[REDACTED]");
  EXPECT_EQ(redact_json_entry("name", "abc").second, "abc");

  const std::map<std::string, std::string> files{{"chmotd", "a"}, {"chmotd.", "b"}, {"chmotd.#Main", "c"}};
  auto cursor = files.cbegin();
  EXPECT_EQ(next_channel_motd_entry(cursor, files.cend())->first, "chmotd.");
  EXPECT_EQ(next_channel_motd_entry(cursor, files.cend())->first, "chmotd.#Main");
  EXPECT_FALSE(next_channel_motd_entry(cursor, files.cend()));
  EXPECT_EQ(names_without_channel_motd({"chmotd.#Main", "chmotd.#x"}, {"#main", "#x"}),
            std::vector<std::string>{"chmotd.#Main"});

  const std::map<std::pair<std::string, std::string>, std::string> pack{
      {{"Main", "a"}, "1"}, {{"Management", "b"}, "2"}, {{"management", "c"}, "3"}};
  auto entry = pack.cbegin();
  EXPECT_EQ(next_management_entry(entry, pack.cend())->first, "b");
  EXPECT_FALSE(next_management_entry(entry, pack.cend()));

  EXPECT_EQ(names_not_yet_requested({"a", "b", "c", "d"}, {{"a", "issued"}, {"b", std::nullopt}, {"c", "not_requested"}}),
            (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
}  // namespace brellix::channels

namespace brellix::channels {
namespace {

TEST(TextChecksTest, LegacyShareLimitsComeFromTheSettings) {
  auto settings = settings::default_settings_snapshot("server.example");
  ASSERT_TRUE(settings);
  auto changed = settings::apply_legacy_config_var(std::move(*settings), "min_share", "5");
  ASSERT_TRUE(changed);
  changed = settings::apply_legacy_config_var(std::move(*changed), "max_share", "300");
  ASSERT_TRUE(changed);
  const auto limits = read_legacy_share_limits(*changed);
  EXPECT_EQ(limits.min_share, "5");
  EXPECT_EQ(limits.max_share, "300");
}

}  // namespace
}  // namespace brellix::channels

namespace brellix::channels {
namespace {

TEST(NameUtilitiesTest, LinkRelayTargets) {
  const std::map<std::string, LinkRelayView> links{
      {"a.origin", {3, 0}}, {"b.down", {2, 0}}, {"c.plain", {3, 1}}, {"d.ext", {3, 2}}, {"e.declines", {3, 0}}};
  const auto walk = [&](std::uint16_t type, bool relay_flag, std::uint8_t origin_flag) {
    std::vector<std::string> targets;
    auto cursor = links.cbegin();
    const auto build = [](const std::string& name, const LinkRelayView&) -> std::optional<std::string> {
      if (name == "e.declines") return std::nullopt;
      return name;
    };
    while (auto item = next_link_relay_target<std::string>(cursor, links.cend(), "a.origin", origin_flag, type,
                                                           relay_flag, build)) {
      targets.push_back(*item);
    }
    return targets;
  };
  EXPECT_EQ(walk(8000, false, 0), (std::vector<std::string>{"c.plain", "d.ext"}));
  EXPECT_TRUE(walk(8011, true, 0).empty());
  EXPECT_TRUE(walk(8024, false, 0).empty());
  EXPECT_EQ(walk(8024, true, 0), std::vector<std::string>{"c.plain"});  // 0 and 1 are equal
  EXPECT_EQ(walk(8024, true, 2), std::vector<std::string>{"d.ext"});
}

}  // namespace
}  // namespace brellix::channels

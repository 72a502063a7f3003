#include "channels/wire_texts.h"

#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "channels/channel_frames.h"
#include "channels/server_replies.h"
#include "encoding/cp932.h"
#include "texts/protocol_text.h"

namespace brellix::channels {
namespace {

std::string bytes_of(const WireText& text) { return text ? text->to_string() : "<none>"; }

TEST(TextFittingTest, CutsOnlyTheVariableTextAtACharacterBoundary) {
  const TextTemplate tpl{"ab", "yz"};
  EXPECT_EQ(bytes_of(fit_text_in_template(tpl, "text", protocol::Encoding::Utf8, 4)), "abyz");
  EXPECT_FALSE(fit_text_in_template(tpl, "", protocol::Encoding::Utf8, 3));
  EXPECT_EQ(bytes_of(fit_text_in_template(tpl, "whole", protocol::Encoding::Utf8, 100)), "abwholeyz");
  // Room for five bytes, the fourth byte starts a four-byte character.
  EXPECT_EQ(bytes_of(fit_text_in_template({"", ""}, "abc\xF0\x9F\x98\x80", protocol::Encoding::Utf8, 5)), "abc");
  // CP932: two-byte characters with an odd room keep one byte less.
  const auto kana = *encoding::encode_cp932("\xE3\x81\x82\xE3\x81\x82");  // two two-byte characters
  EXPECT_EQ(bytes_of(fit_encoded_text_in_template({"", ""}, kana, protocol::Encoding::Cp932, 3)), kana.substr(0, 2));
  EXPECT_EQ(bytes_of(fit_encoded_text_in_template({"", ""}, "\xB1\xB2", protocol::Encoding::Cp932, 1)), "\xB1");  // half-width kana
  EXPECT_FALSE(fit_text_in_template({"", ""}, "\xF0\x9F\x98\x80", protocol::Encoding::Cp932, 10));
}

TEST(TextFittingTest, QuoteFieldIfSpaced) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {{"", "\"\""},      {"   ", "\"\""},      {"\xE3\x80\x80", "\"\""},
                        {"a b", "\"a b\""}, {"plain", "plain"}, {"a\tb", "a\tb"}};
  for (const auto& c : cases) EXPECT_EQ(quote_field_if_spaced(c.in), c.out) << c.in;
}

TEST(ChannelFramesTest, MemberLinesAndServerMessages) {
  PresenceSubject subject{"名前", 0, false, 0};
  EXPECT_TRUE(encode_channel_member_entry(406, "#r", subject, protocol::Encoding::Cp932, 2048));
  subject.shown_name = "\xF0\x9F\x98\x80";
  EXPECT_FALSE(encode_channel_member_entry(406, "#r", subject, protocol::Encoding::Cp932, 2048));
  EXPECT_TRUE(encode_channel_member_entry(406, "#r", subject, protocol::Encoding::Utf8, 2048));
  subject = PresenceSubject{"n", UINT64_MAX, false, 0};
  EXPECT_EQ(testing::frame_text(*encode_channel_member_entry(408, "#r", subject, protocol::Encoding::Cp932, 2048)),
            "408 #r n 18446744073709551615 0");
  const std::size_t exact = std::string("#r n 18446744073709551615 0").size();
  EXPECT_TRUE(encode_channel_member_entry(408, "#r", subject, protocol::Encoding::Cp932, exact));
  EXPECT_FALSE(encode_channel_member_entry(408, "#r", subject, protocol::Encoding::Cp932, exact - 1));

  EXPECT_EQ(testing::frame_text(*encode_server_channel_message(ProtocolLocale::En, "#r", "srv", std::nullopt, protocol::Encoding::Cp932, 2048)),
            "403 #r Server Server srv set you as operator on channel #r.");

  auto invite = build_channel_invite_message({"inviter", "#r", "", ProtocolLocale::En}, protocol::Encoding::Cp932);
  ASSERT_TRUE(invite);
  EXPECT_EQ((*invite)[0].message_type, 404);
  EXPECT_EQ((*invite)[0].payload.view(), "You were invited to channel #r by inviter");
  EXPECT_EQ((*invite)[1].message_type, 430);
  EXPECT_EQ((*invite)[1].payload.view(), "inviter #r \"\" 0 0");
}

TEST(RenderersTest, CatalogueRenderersAndReplyTexts) {
  EXPECT_EQ(bytes_of(render_both_firewalled_notice(ProtocolLocale::En, std::nullopt, protocol::Encoding::Cp932)),
            "Both you and $1 are firewalled; you cannot browse or download from them.");
  EXPECT_EQ(bytes_of(render_points_shortage_text(ProtocolLocale::En, -5, false, protocol::Encoding::Cp932)),
            "Not enough points to download. Talk in a channel: each message adds -5 points");
  const ProtocolReplyTexts replies(ProtocolLocale::En);
  EXPECT_EQ(*replies.join_refusal_text(ChannelMembershipError::ChannelFull, protocol::Encoding::Cp932), "Channel is full");
  EXPECT_FALSE(replies.join_refusal_text(ChannelMembershipError::StaleSession, protocol::Encoding::Cp932));
  EXPECT_FALSE(replies.join_refusal_text(ChannelMembershipError::Storage, protocol::Encoding::Utf8));
  // A session flagged for raw text gets the Japanese texts in UTF-8, the
  // others in CP932.
  const ProtocolReplyTexts japanese(ProtocolLocale::JaJp);
  const auto text = std::string(texts::lookup_protocol_text(texts::Key::CHANNEL_FULL, ProtocolLocale::JaJp));
  EXPECT_EQ(*japanese.join_refusal_text(ChannelMembershipError::ChannelFull, protocol::Encoding::Utf8), text);
  EXPECT_EQ(*japanese.join_refusal_text(ChannelMembershipError::ChannelFull, protocol::Encoding::Cp932), *encoding::encode_cp932(text));
}

TEST(ServerRepliesTest, StatisticsReport) {
  ServerStatistics figures;
  figures.server_name = "srv";
  figures.version = "1.0";
  figures.local_bytes = 1099511627776;  // 1024 GiB
  figures.peak_local_users = 12345;
  figures.searches = 12345;
  figures.uptime_seconds = 90000;
  figures.bytes_in_last_minute = 92160;
  const auto lines = render_server_statistics(figures, ProtocolLocale::En);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "Statistics for srv - 1.0");
  EXPECT_EQ(lines[1], "Local: 0/0 users, 0 files, 1.024 GB.");
  EXPECT_EQ(lines[2], "Local averages: 0 files/user, 0 GB/user.");
  EXPECT_EQ(lines[5], "Maximum users: 12345 local, 0 network.");
  EXPECT_EQ(lines[9], "12.345 searches, 0 successful, 0 total hits returned.");
  EXPECT_EQ(lines[13], "Uptime: 1 days, 1 hours, 0 min.");
  EXPECT_EQ(lines[15], "Last minute: 1.5 K/s in, 0.0 K/s out");
  EXPECT_EQ(lines[16], ".");
  figures.uptime_seconds = 59;
  EXPECT_EQ(render_server_statistics(figures, ProtocolLocale::En)[13], "Uptime: 0 min.");
  figures.local_bytes = 1073741823;
  EXPECT_EQ(render_server_statistics(figures, ProtocolLocale::En)[1], "Local: 0/0 users, 0 files, 0 GB.");
}

TEST(ServerRepliesTest, DebugLines) {
  DebugStatistics report{"192.168.0.5", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}};
  auto lines = format_debug_statistics_lines(report);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "DB_Online Items = 0");
  EXPECT_EQ(lines[9], "Direct_Links = 9");
  EXPECT_EQ(lines[10], "192.168.0.5");
  EXPECT_EQ(lines[11], "yep");
  EXPECT_EQ(lines[12], ":-b");
  report.address = "172.16.0.1";
  EXPECT_EQ(format_debug_statistics_lines(report)[11], "nope");
  report.address = "10.";
  EXPECT_EQ(format_debug_statistics_lines(report)[11], "yep");
}

}  // namespace
}  // namespace brellix::channels

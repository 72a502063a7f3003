#include "links/codec/ban_messages.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace brellix::links {
namespace {

using testing_support::msg;

TEST(BanMessages, SplittingMasks) {
  using Parts = BanMaskParts;
  const std::pair<std::string_view, Parts> cases[] = {
      {"nick!10.0.0.1", {"nick", "10.0.0.1"}},
      {"!10.0.0.1", {std::nullopt, "10.0.0.1"}},
      {"nick!", {"nick", std::nullopt}},
      {"*!*.*.*", {std::nullopt, std::nullopt}},
      {"*!*.*.*.*", {std::nullopt, std::nullopt}},
      {"*!*", {std::nullopt, std::nullopt}},
      {"10.0.0.1", {std::nullopt, "10.0.0.1"}},
      {"nick", {"nick", std::nullopt}},
      {"a!b!c", {"a", "b!c"}},
      {"", {std::nullopt, std::nullopt}},
      {"*", {std::nullopt, std::nullopt}},
  };
  for (const auto& [mask, parts] : cases) EXPECT_EQ(split_ban_mask(mask), parts) << mask;
}

TEST(BanMessages, LongRows) {
  auto row = decode_ban_entry(msg(8024, "nick!10.0.0.1 op 100 200 150 using x \"bad words\""), LinkTextMode::Cp932);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_part, "nick");
  EXPECT_EQ(row->address_part, "10.0.0.1");
  EXPECT_EQ(row->admin, "op");
  EXPECT_EQ(row->banned_at, 100);
  EXPECT_EQ(row->expires_at, 200);
  EXPECT_EQ(row->last_attempt, 150);
  EXPECT_EQ(row->using_value, "using");
  EXPECT_EQ(row->tries, 0);
  EXPECT_EQ(row->reason, "bad words");
  EXPECT_FALSE(decode_ban_entry(msg(8024, "m op 1 2 3 u 4"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_ban_entry(msg(8024, "m op 1 2 3 u 4 r x"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_ban_entry(msg(8014, "m op 1 2 3 u 4 r"), LinkTextMode::Cp932));
}

TEST(BanMessages, ShortRowsKeepTheRestAsReason) {
  auto row = decode_ban_entry_short(msg(8024, "nick op 100 0 three more  words"), LinkTextMode::Cp932);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->user_part, "nick");
  EXPECT_FALSE(row->address_part);
  EXPECT_EQ(row->reason, "three more  words");
  EXPECT_EQ(row->tries, 0);
  EXPECT_EQ(row->using_value, "");
  auto four = decode_ban_entry_short(msg(8024, "nick op 100 0"), LinkTextMode::Cp932);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->reason, "");
  EXPECT_FALSE(decode_ban_entry_short(msg(8024, "nick op 100"), LinkTextMode::Cp932));
  // The reason decodes in the link's text mode (CP932 here).
  auto kana = decode_ban_entry_short(msg(8024, "nick op 1 2 \x83\x41 x"), LinkTextMode::Cp932);
  ASSERT_TRUE(kana);
  EXPECT_EQ(kana->reason, "\xe3\x82\xa2 x");
}

TEST(BanMessages, TargetsHaveOneField) {
  EXPECT_EQ(decode_ban_target(msg(8014, "alice"), LinkTextMode::Cp932), "alice");
  EXPECT_FALSE(decode_ban_target(msg(8014, "alice bob"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_ban_target(msg(8021, "alice"), LinkTextMode::Cp932));
}

TEST(BanMessages, ThePairNamesTargetAndBan) {
  BanEntryRecord record;
  record.admin = "op name";
  record.banned_at = 100;
  record.expires_at = 0;
  record.reason = "spam";
  auto pair = encode_ban_pair("alice", record, LinkTextMode::Cp932);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.message_type, 8014);
  EXPECT_EQ(pair->first.payload.view(), "alice");
  EXPECT_EQ(pair->second.message_type, 8021);
  EXPECT_EQ(pair->second.payload.view(), "*!* \"op name\" 100 0 spam");

  record.user_part = "bob";
  record.address_part = "10.0.0.0";
  record.admin = "";
  record.reason = "two words";
  auto second = encode_ban_pair("bob", record, LinkTextMode::Cp932);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second.payload.view(), "bob!10.0.0.0 \"\" 100 0 two words");

  EXPECT_FALSE(encode_ban_pair("\xf0\x9f\x98\x80", record, LinkTextMode::Cp932));
  EXPECT_TRUE(encode_ban_pair("\xf0\x9f\x98\x80", record, LinkTextMode::Utf8));
  record.reason = "\xf0\x9f\x98\x80";
  EXPECT_FALSE(encode_ban_pair("bob", record, LinkTextMode::Cp932));
}

}  // namespace
}  // namespace brellix::links

#include "links/codec/account_messages.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace brellix::links {
namespace {

using testing_support::msg;

RegisteredAccountRecord account() {
  RegisteredAccountRecord record;
  record.nick = "alice";
  record.credential = WipedBytes({'c', 'r', 'e', 'd'});
  record.level = 2;
  record.downloads = 5;
  record.uploads = 6;
  record.last_ipv4 = 4294967295u;
  record.last_seen = 1700000000;
  record.state_bits = 9;
  return record;
}

TEST(AccountMessages, PlainAndExtendedAccountChanges) {
  auto plain = encode_registered_account(account());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->message_type, 8020);
  EXPECT_EQ(plain->payload.view(), "alice cred 2 5 6 4294967295 1700000000 9");

  auto no_address = encode_registered_account_ext(account(), AccountEmail{true, std::nullopt});
  ASSERT_TRUE(no_address);
  EXPECT_EQ(no_address->payload.view(), "alice cred 2 5 6 4294967295 1700000000 9 brellix-ext1 -");
  auto unrequested = encode_registered_account_ext(account(), AccountEmail{false, "a@b.example"});
  ASSERT_TRUE(unrequested);
  EXPECT_EQ(unrequested->payload.view(), "alice cred 2 5 6 4294967295 1700000000 9 brellix-ext1");
  auto address = encode_registered_account_ext(account(), AccountEmail{true, " a@b.example "});
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->payload.view().ends_with(" brellix-ext1 a@b.example"));
  EXPECT_FALSE(encode_registered_account_ext(account(), AccountEmail{true, "not an address"}));

  auto no_cp932 = account();
  no_cp932.nick = "\xf0\x9f\x98\x80";
  EXPECT_FALSE(encode_registered_account(no_cp932));
  auto empty_credential = account();
  empty_credential.credential = WipedBytes{};
  EXPECT_EQ(encode_registered_account(empty_credential)->payload.view(), "alice \"\" 2 5 6 4294967295 1700000000 9");
}

TEST(AccountMessages, ReadingAccountChanges) {
  auto written = encode_registered_account_ext(account(), AccountEmail{true, "a@b.example"});
  ASSERT_TRUE(written);
  auto read = decode_account_update(*written, LinkTextMode::Cp932, LinkDialect::Brellix);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->nick, "alice");
  EXPECT_EQ(read->credential.view(), "cred");
  EXPECT_EQ(read->level, 2);
  EXPECT_EQ(read->last_ipv4, 4294967295u);
  EXPECT_EQ(read->last_seen, 1700000000u);
  EXPECT_FALSE(read->has_creation_data);
  EXPECT_EQ(decode_account_email(*written, LinkTextMode::Cp932), AccountExtensionRead(std::string("a@b.example")));
  EXPECT_EQ(decode_account_email(msg(8020, "a \xff"), LinkTextMode::Utf8),
            AccountExtensionRead(AccountExtension::NotExtended));

  EXPECT_EQ(decode_account_update(msg(8020, "a c 1 0 0 0 0 255"), LinkTextMode::Cp932, LinkDialect::Brellix)->state_bits,
            255u);
  EXPECT_EQ(decode_account_update(msg(8020, "a c 1 0 0 0 0 255"), LinkTextMode::Cp932, LinkDialect::Tolvane)->state_bits,
            15u);
  EXPECT_EQ(decode_account_update(msg(8020, "a c 1 0 0 0 x 0"), LinkTextMode::Cp932, LinkDialect::Brellix)->last_seen,
            0u);
  EXPECT_EQ(decode_account_update(msg(8020, "a c x 0 0 0 0 0"), LinkTextMode::Cp932, LinkDialect::Brellix)->level, 1);
  EXPECT_EQ(decode_account_update(msg(8020, "a c 0 0 0 0 0 0"), LinkTextMode::Cp932, LinkDialect::Brellix)->level, 0);
  EXPECT_FALSE(decode_account_update(msg(8020, "a c 1 0 0 0 0"), LinkTextMode::Cp932, LinkDialect::Brellix));
}

TEST(AccountMessages, LongRegisteredAccountRows) {
  const std::string row = "alice cred 7 $10 $FFFFFFFF -1 x 3 -5 admin \"last one\"";
  auto read = decode_registered_account(msg(8026, row), LinkTextMode::Cp932, LinkDialect::Brellix);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->level, 1);
  EXPECT_EQ(read->downloads, 16u);
  EXPECT_EQ(read->uploads, 0u);  // negative as a signed 32-bit value
  EXPECT_EQ(read->last_ipv4, 4294967295u);
  EXPECT_EQ(read->last_seen, 946702800u);
  EXPECT_EQ(read->state_bits, 3u);
  EXPECT_EQ(read->created, 0u);
  EXPECT_EQ(read->created_by, "admin");
  EXPECT_EQ(read->last_set_by, "last one");
  EXPECT_TRUE(read->has_creation_data);
  EXPECT_FALSE(read->point_balance);

  EXPECT_EQ(decode_registered_account(msg(8026, row + " 50"), LinkTextMode::Cp932, LinkDialect::Brellix)->point_balance,
            50);
  EXPECT_FALSE(
      decode_registered_account(msg(8026, row + " 50"), LinkTextMode::Cp932, LinkDialect::SlavaNap24)->point_balance);
  EXPECT_EQ(decode_registered_account(msg(8026, "a c 1 0 0 0 100 0 x y z"), LinkTextMode::Cp932, LinkDialect::Brellix)
                ->last_seen,
            100u);
  EXPECT_FALSE(decode_registered_account(msg(8026, "a c 1 0 0 0 0 0 0 y"), LinkTextMode::Cp932, LinkDialect::Brellix));
  EXPECT_FALSE(decode_registered_account(msg(8020, row), LinkTextMode::Cp932, LinkDialect::Brellix));
}

TEST(AccountMessages, ShortRegisteredAccountRows) {
  auto read = decode_registered_account_short(msg(8026, "a c 3 1 2 3 4 255 60"), LinkTextMode::Cp932,
                                              LinkDialect::Tolvane);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state_bits, 15u);
  EXPECT_EQ(read->point_balance, 60);
  EXPECT_EQ(read->created, 0u);
  EXPECT_FALSE(read->has_creation_data);
  EXPECT_FALSE(decode_registered_account_short(msg(8026, "a c 3 1 2 3 4 255 60"), LinkTextMode::Cp932,
                                               LinkDialect::SlavaNap23)
                   ->point_balance);
  EXPECT_FALSE(decode_registered_account_short(msg(8026, "a c 3 1 2 3 4"), LinkTextMode::Cp932, LinkDialect::Tolvane));
}

TEST(AccountMessages, UserStatistics) {
  UserStatsRecord stats{"alice", 1, 2, {-3, 4, 5, 6}, 7, 8, 5};
  EXPECT_FALSE(encode_user_stats(stats, 100, LinkDialect::SlavaNap24));
  EXPECT_FALSE(encode_user_stats(stats, 100, LinkDialect::SlavaNap23));
  auto brellix = encode_user_stats(stats, 100, LinkDialect::Brellix);
  ASSERT_TRUE(brellix);
  EXPECT_EQ(brellix->message_type, 8017);
  EXPECT_EQ(brellix->payload.view(), "alice 1 2 -3 4 5 6 7 8 100");
  auto tolvane = encode_user_stats(stats, 100, LinkDialect::Tolvane);
  ASSERT_TRUE(tolvane);
  EXPECT_EQ(tolvane->payload.view(), "alice 1 2 -3 4 5 6 7 8 100 1 0 0 \"\" 0");

  auto read = decode_user_stats(*brellix, LinkTextMode::Cp932);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->nick, "alice");
  EXPECT_EQ(read->point_balance, 100);
  EXPECT_FALSE(decode_user_stats(msg(8017, "alice 1 2 3 4 5 6 7 8"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_user_stats(msg(8017, "alice 1 2 3 4 5 6 7 8 2147483648"), LinkTextMode::Cp932));
}

}  // namespace
}  // namespace brellix::links

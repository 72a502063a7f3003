#include "protocol/global_user_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "encoding/cp932.h"
#include "messages_test_support.h"

namespace brellix::protocol {
namespace {

using testing::message;
using testing::unframe;
using testing::Unframed;

GlobalUserListQuery parse_ok(std::string_view payload, protocol::Encoding encoding = protocol::Encoding::Cp932) {
  const auto parsed = parse_global_user_list(message(831, payload), encoding);
  EXPECT_TRUE(parsed.is_parsed()) << payload;
  return parsed ? parsed.value() : GlobalUserListQuery{};
}

TEST(GlobalUserList, EmptyRequestListsEveryone) {
  const GlobalUserListQuery query = parse_ok("");
  EXPECT_EQ(query.name_pattern, "*");
  EXPECT_EQ(query.address_pattern, "*");
  EXPECT_FALSE(query.client_pattern.has_value());
  EXPECT_FALSE(query.console || query.elite || query.admin || query.moderator || query.user ||
               query.leech || query.cloaked || query.not_sharing || query.show_shared ||
               query.show_client || query.show_server);
}

TEST(GlobalUserList, OptionsAreCaseInsensitiveFlags) {
  const GlobalUserListQuery mods = parse_ok("Bob* -MODS -ShowShared");
  EXPECT_EQ(mods.name_pattern, "bob*");
  EXPECT_TRUE(mods.console && mods.elite && mods.admin && mods.moderator && mods.show_shared);
  EXPECT_FALSE(mods.user || mods.leech || mods.show_client);

  struct Case {
    std::string_view option;
    bool GlobalUserListQuery::*flag;
  };
  const Case cases[] = {
      {"c", &GlobalUserListQuery::console},        {"-console", &GlobalUserListQuery::console},
      {"e", &GlobalUserListQuery::elite},          {"-elite", &GlobalUserListQuery::elite},
      {"-administrator", &GlobalUserListQuery::admin}, {"a", &GlobalUserListQuery::admin},
      {"-mod", &GlobalUserListQuery::moderator},   {"m", &GlobalUserListQuery::moderator},
      {"-user", &GlobalUserListQuery::user},       {"-l", &GlobalUserListQuery::leech},
      {"-cloak", &GlobalUserListQuery::cloaked},   {"-cl", &GlobalUserListQuery::cloaked},
      {"-NOTSHARE", &GlobalUserListQuery::not_sharing},
      {"-showsoftware", &GlobalUserListQuery::show_client},
      {"-showserver", &GlobalUserListQuery::show_server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const GlobalUserListQuery query = parse_ok(std::string("* ") + std::string(c.option));
    EXPECT_TRUE(query.*c.flag);
  }
}

TEST(GlobalUserList, ArgumentOptionsTakeTheNextField) {
  const GlobalUserListQuery both = parse_ok("* i 10.0.* -client WinMX");
  EXPECT_EQ(both.address_pattern, "10.0.*");
  EXPECT_EQ(both.client_pattern, "winmx");

  EXPECT_EQ(parse_ok("* i").address_pattern, "*");
  const GlobalUserListQuery dash_i = parse_ok("* -i 10.0.*");
  EXPECT_EQ(dash_i.address_pattern, "*");
  EXPECT_FALSE(dash_i.client_pattern.has_value());

  // The argument is consumed even when it looks like an option.
  const GlobalUserListQuery consumed = parse_ok("* -software -mods -ip 1.* -ip 2.*");
  EXPECT_EQ(consumed.client_pattern, "-mods");
  EXPECT_FALSE(consumed.console);
  EXPECT_EQ(consumed.address_pattern, "2.*");
}

TEST(GlobalUserList, FirstFieldIsAlwaysThePattern) {
  const GlobalUserListQuery query = parse_ok("-admin");
  EXPECT_EQ(query.name_pattern, "-admin");
  EXPECT_FALSE(query.admin);
  // Fifteen bytes or more: skipped even when a known option starts it.
  EXPECT_FALSE(parse_ok("* -showsharedxxxx").show_shared);
  EXPECT_FALSE(parse_ok("* -administratorx").admin);
  EXPECT_TRUE(parse_ok("* -administrator").admin);
}

TEST(GlobalUserList, LowerCasesInTheSessionEncoding) {
  // Full-width Ａ (CP932 82 60) lower-cases to ａ (82 81).
  EXPECT_EQ(parse_ok("\x82\x60*").name_pattern, "\x82\x81*");
  // In raw mode the text stays UTF-8: Ä lower-cases to ä.
  EXPECT_EQ(parse_ok("\xC3\x84*", protocol::Encoding::Utf8).name_pattern, "\xC3\xA4*");
  // Greek capital sigma lower-cases to σ, both in CP932; Roman numeral Ⅹ
  // (NEC row) lower-cases to ⅹ (IBM row).
  EXPECT_EQ(parse_ok(*encoding::encode_cp932("\xCE\xA3")).name_pattern,
            *encoding::encode_cp932("\xCF\x83"));
  EXPECT_EQ(parse_ok(*encoding::encode_cp932("\xE2\x85\xA9")).name_pattern,
            *encoding::encode_cp932("\xE2\x85\xB9"));
}

TEST(GlobalUserList, UndecodableRequestsAreMalformed) {
  EXPECT_TRUE(parse_global_user_list(message(831, "\x82"), protocol::Encoding::Cp932).is_malformed());
  EXPECT_TRUE(parse_global_user_list(message(831, "\xFF *"), protocol::Encoding::Cp932).is_malformed());
  EXPECT_TRUE(parse_global_user_list(message(831, "\xC3("), protocol::Encoding::Utf8).is_malformed());
  // Valid CP932 bytes that are not UTF-8 fail in raw mode.
  EXPECT_TRUE(parse_global_user_list(message(831, "\x82\xA0"), protocol::Encoding::Utf8).is_malformed());
  EXPECT_TRUE(parse_global_user_list(message(832, ""), protocol::Encoding::Cp932).is_other_type());
}

TEST(GlobalUserList, LinesQuoteClientAndServerTexts) {
  struct Case {
    std::optional<std::uint64_t> count;
    std::optional<std::string_view> client;
    std::optional<std::string_view> server;
    std::string_view line;
  };
  const Case cases[] = {
      {12, "Win MX 3", std::nullopt, "bob 1.2.3.4 12 \"Win MX 3\""},
      {12, "", std::nullopt, "bob 1.2.3.4 12 \"\""},
      {12, "winmx", std::nullopt, "bob 1.2.3.4 12 winmx"},
      {std::nullopt, std::nullopt, std::nullopt, "bob 1.2.3.4"},
      {std::nullopt, std::nullopt, "hub one", "bob 1.2.3.4 \"hub one\""},
      {0, " \t", "hub", "bob 1.2.3.4 0 \"\" hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(encode_global_user_list_line("bob", "1.2.3.4", c.count, c.client, c.server),
              c.line);
  }
  EXPECT_EQ(quote_list_field("a b"), "\"a b\"");
  EXPECT_EQ(quote_list_field("ab"), "ab");
  EXPECT_EQ(quote_list_field("  "), "\"\"");
}

TEST(GlobalUserList, EndFrameIsEmpty831) {
  const auto frame = encode_empty_831_frame(65535);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->view(), std::string_view("\x00\x00\x3F\x03", 4));
}

}  // namespace
}  // namespace brellix::protocol

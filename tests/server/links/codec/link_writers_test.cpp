#include "links/codec/link_writers.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace brellix::links {
namespace {

using testing_support::hex_of;

TEST(LinkMessageWriter, TextFieldsAreQuotedByTheFieldRules) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const Case cases[] = {
      {"", "\"\""}, {"   ", "\"\""}, {"\t", "\"\""}, {"a b", "\"a b\""}, {"a\tb", "a\tb"}, {"say\"hi", "say\"hi"},
  };
  for (const auto& c : cases) {
    LinkMessageWriter writer(LinkTextMode::Cp932);
    writer.push_text_field(c.text);
    EXPECT_EQ(writer.view(), c.written) << c.text;
  }
}

TEST(LinkMessageWriter, FieldsAreSeparatedAndNumbersAreDecimal) {
  LinkMessageWriter writer(LinkTextMode::Utf8);
  writer.push_text_field("a");
  writer.push_u8_field(255);
  writer.push_u16_field(65535);
  writer.push_i32_field(-2147483647 - 1);
  writer.push_number_field(-9);
  writer.push_u64_field(18446744073709551615ull);
  writer.push_raw_field("x y");
  writer.push_raw_field("");
  auto message = writer.finish(8013);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_type, 8013);
  EXPECT_EQ(message->payload.view(), "a 255 65535 -2147483648 -9 18446744073709551615 x y ");
}

TEST(LinkMessageWriter, AnUnencodableTextLeavesItsSeparatorAndFailsTheMessage) {
  LinkMessageWriter writer(LinkTextMode::Cp932);
  writer.push_text_field("a");
  writer.push_text_field("\xf0\x9f\x98\x80");  // an emoji: no CP932 form
  EXPECT_EQ(writer.view(), "a ");
  EXPECT_FALSE(writer.ok());
  writer.push_text_field("b");
  EXPECT_EQ(writer.view(), "a  b");
  EXPECT_FALSE(writer.finish(8013));

  // UTF-8 mode copies CP932-less text as it is.
  LinkMessageWriter utf8(LinkTextMode::Utf8);
  utf8.push_text_field("\xf0\x9f\x98\x80");
  EXPECT_TRUE(utf8.ok());
}

TEST(LinkMessageWriter, DialectTrailers) {
  struct Case {
    LinkDialect dialect;
    bool console;
    std::string_view tail;
  };
  const Case cases[] = {
      {LinkDialect::SlavaNap24, false, "x"},       {LinkDialect::SlavaNap23, true, "x"},
      {LinkDialect::Brellix, true, "x -7"},        {LinkDialect::Tolvane, false, "x -7 0 0 0 0 0"},
      {LinkDialect::Tolvane, true, "x -7 1 0 0 \"\" 0"},
  };
  for (const auto& c : cases) {
    LinkMessageWriter writer(LinkTextMode::Cp932);
    writer.push_text_field("x");
    writer.push_dialect_trailer(c.dialect, -7, c.console);
    EXPECT_EQ(writer.view(), c.tail) << link_dialect_name(c.dialect);
  }
}

TEST(LinkDialects, ChosenFromBuildAndVersion) {
  struct Case {
    std::uint8_t build;
    std::string_view version;
    LinkDialect dialect;
  };
  const Case cases[] = {
      {1, "Brellix Server 1.1.6", LinkDialect::Brellix},  {1, "Brellix Server ", LinkDialect::Brellix},
      {1, "Brellix Server", LinkDialect::SlavaNap24},     {1, "brellix server 1.1.6", LinkDialect::SlavaNap24},
      {1, "tol vane 2", LinkDialect::SlavaNap24},         {0, "TOL VANE 2", LinkDialect::Tolvane},
      {0, "Tol Vane", LinkDialect::Tolvane},              {0, "tol van", LinkDialect::SlavaNap23},
      {0, "Brellix Server 1.1.6", LinkDialect::SlavaNap23},
  };
  for (const auto& c : cases) EXPECT_EQ(link_dialect_for(c.build, c.version), c.dialect) << c.version;
  EXPECT_EQ(parse_network_build("18"), 0);
  EXPECT_EQ(parse_network_build("19"), 1);
  EXPECT_FALSE(parse_network_build("20"));
  EXPECT_FALSE(parse_network_build("019"));
}

TEST(LinkDialects, TheDialectLineShowsControlCharactersAsSpaces) {
  EXPECT_EQ(link_dialect_line("inbound", "Peer\nHost.Example", 8888, 1, LinkDialect::Brellix, "Brellix Server\t1.1.6"),
            "BRELLIX_SERVER_LINK_DIALECT direction=inbound host=peer host.example port=8888 network_build=19 "
            "dialect=Brellix version=Brellix Server 1.1.6");
  EXPECT_EQ(link_dialect_line("outbound", "h", 1, 0, LinkDialect::Tolvane, "Tol\xc2\x85Vane"),
            "BRELLIX_SERVER_LINK_DIALECT direction=outbound host=h port=1 network_build=18 dialect=Tolvane "
            "version=Tol Vane");
}

}  // namespace
}  // namespace brellix::links

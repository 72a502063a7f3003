#include "links/codec/topology_messages.h"

#include <gtest/gtest.h>

#include "codec_test_support.h"

namespace brellix::links {
namespace {

using testing_support::msg;

TEST(TopologyMessages, EntriesRoundTrip) {
  TopologyEntry entry{"hub.example", "", "first text", "second", "", 77, 12, 8888, 1, 0};
  auto message = encode_topology_entry(entry, LinkTextMode::Cp932);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message_type, 8011);
  EXPECT_EQ(message->payload.view(), "hub.example 8888 \"first text\" 77 second 12 1 \"\"");
  EXPECT_EQ(decode_topology_entry(*message, LinkTextMode::Cp932), entry);
  entry.first_text = "\xf0\x9f\x98\x80";
  EXPECT_FALSE(encode_topology_entry(entry, LinkTextMode::Cp932));
}

TEST(TopologyMessages, EntryFieldsThatRefuse) {
  struct Case {
    std::string_view payload;
    bool read;
  };
  const Case cases[] = {
      {"h 8888 a 7 b 1 0 c", true},        {"h 8888 a 7 b 1 0", false},       {"h 8888 a 7 b 1 0 c d", false},
      {"h +8888 a 7 b 1 0 c", true},       {"h 65536 a 7 b 1 0 c", false},    {"h -1 a 7 b 1 0 c", false},
      {"h \"\" a 7 b 1 0 c", false},       {"h 8888 a 7 b 1 2 c", false},     {"h 8888 a 7 b 1 00 c", false},
      {"h 8888 a 0 b 1 0 c", false},       {"h 8888 a 7 b 0 0 c", false},     {"h 8888 a 07 b 1 0 c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_topology_entry(msg(8011, c.payload), LinkTextMode::Cp932).has_value(), c.read) << c.payload;
  }
  auto upper = decode_topology_entry(msg(8011, "HUB.Example +8888 a 7 b 1 1 c"), LinkTextMode::Cp932);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->hostname, "hub.example");
  EXPECT_EQ(upper->port, 8888);
  EXPECT_EQ(upper->entry_flag, 1);
}

TEST(TopologyMessages, Aliases) {
  auto message = encode_server_alias("hub", "The Hub", 1, LinkTextMode::Cp932);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->payload.view(), "hub \"The Hub\" 1");
  auto alias = decode_server_alias(*message, LinkTextMode::Cp932);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->server_name, "hub");
  EXPECT_EQ(alias->alias, "The Hub");
  EXPECT_TRUE(alias->alias_flag);

  auto single = decode_server_alias(msg(8029, "alpha"), LinkTextMode::Cp932);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->alias, "alpha");
  EXPECT_FALSE(single->alias_flag);
  EXPECT_FALSE(decode_server_alias(msg(8029, "alpha beta 2"), LinkTextMode::Cp932)->alias_flag);
  EXPECT_FALSE(decode_server_alias(msg(8029, ""), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_server_alias(msg(8029, "\"\" beta"), LinkTextMode::Cp932));
}

TEST(TopologyMessages, ServerFigures) {
  auto figures = decode_server_figures(msg(214, "10 x1F -3 abc"), LinkTextMode::Cp932);
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->figures[0], 10);
  EXPECT_EQ(figures->figures[1], 31);
  EXPECT_EQ(figures->figures[2], -3);
  EXPECT_FALSE(figures->figures[3]);
  EXPECT_EQ(figures->flag, 2);
  EXPECT_EQ(decode_server_figures(msg(214, "10 x1F -3 abc 1"), LinkTextMode::Cp932)->flag, 1);
  EXPECT_EQ(decode_server_figures(msg(214, "1 2 3 4 0x0"), LinkTextMode::Cp932)->flag, 0);
  EXPECT_EQ(decode_server_figures(msg(214, "1 2 3 4 5"), LinkTextMode::Cp932)->flag, 2);
  EXPECT_FALSE(decode_server_figures(msg(214, "1 2 3"), LinkTextMode::Cp932));
}

TEST(TopologyMessages, LinkAccept) {
  auto accept = decode_link_accept(msg(8001, "\"Brellix Server 1.1.6\" 12 alpha \"\" 0"), LinkTextMode::Cp932);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->version_text, "Brellix Server 1.1.6");
  EXPECT_EQ(accept->route_id, 12);
  EXPECT_EQ(accept->server_name, "alpha");
  EXPECT_EQ(accept->auxiliary_text, "");
  EXPECT_FALSE(decode_link_accept(msg(8001, "v 12 alpha"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_link_accept(msg(8001, "v +12 alpha x"), LinkTextMode::Cp932));
  EXPECT_FALSE(decode_link_accept(msg(8000, "v 12 alpha x"), LinkTextMode::Cp932));
}

}  // namespace
}  // namespace brellix::links

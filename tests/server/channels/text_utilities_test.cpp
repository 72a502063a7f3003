#include "channels/text_utilities.h"

#include <gtest/gtest.h>

namespace brellix::channels {
namespace {

TEST(NameUtilitiesTest, OptionalLocalTimestamps) {
  EXPECT_FALSE(format_optional_local_timestamp(false, 1000));
  EXPECT_TRUE(format_optional_local_timestamp(true, 1000));
}

TEST(TextChecksTest, MotdWidths) {
  EXPECT_FALSE(find_overlong_motd_line(";only comments", 0));
  EXPECT_EQ(motd_line_width("\xE3\x81\x82"), 3u);         // UTF-8 is the longer form
  EXPECT_EQ(motd_line_width("\xF0\x9F\x98\x80"), 4u);     // outside CP932
  EXPECT_EQ(motd_line_width("\xEF\xBD\xB1"), 3u);         // half-width kana: 1 CP932 byte
  EXPECT_EQ(find_overlong_motd_line(";c\nfits\ntoo long", 4), (OverlongLine{3, 8}));
  EXPECT_FALSE(find_overlong_motd_line("a\r\n\nabc", 3));  // CR LF ends count for nothing
}

TEST(TextChecksTest, BanTargets) {
  EXPECT_FALSE(has_invalid_ban_target_char("  name  "));
  EXPECT_TRUE(has_invalid_ban_target_char("na me"));
  EXPECT_TRUE(has_invalid_ban_target_char("a!b"));
  EXPECT_TRUE(has_invalid_ban_target_char("a\"b"));
  EXPECT_TRUE(has_invalid_ban_target_char("a\xE3\x80\x80" "b"));
}

TEST(NameUtilitiesTest, LinkRelayTargets) {
  struct Case {
    LinkRelayView target;
    std::uint8_t origin_flag;
    std::uint16_t type;
    bool relay_flag;
    bool qualifies;
  };
  const Case cases[] = {
      {{3, 0}, 0, 8000, false, true},
      {{2, 0}, 0, 8000, false, false},  // not established
      {{3, 0}, 0, 8011, true, false},
      {{3, 0}, 0, 8027, true, false},
      {{3, 0}, 0, 8024, false, false},  // extension messages only with the relay flag
      {{3, 1}, 0, 8024, true, true},    // 0 and 1 are equal
      {{3, 2}, 0, 8024, true, false},
      {{3, 2}, 2, 8026, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_relay_qualifies(c.target, c.origin_flag, c.type, c.relay_flag), c.qualifies)
        << c.type << " state " << int(c.target.state) << " flags " << int(c.target.extension_flag) << "/"
        << int(c.origin_flag);
  }
}

}  // namespace
}  // namespace brellix::channels

#include "handlers/value_conversions.h"

#include <gtest/gtest.h>

namespace brellix::handlers {
namespace {

TEST(ValueConversions, ChannelMotdFileUse) {
  const std::vector<std::string> channels{"lobby", "jazz"};
  EXPECT_FALSE(channel_motd_file_unused(channels, "chmotd.jazz"));
  EXPECT_TRUE(channel_motd_file_unused(channels, "chmotd.Jazz"));
  EXPECT_TRUE(channel_motd_file_unused(channels, "jazz"));
  EXPECT_TRUE(channel_motd_file_unused({}, "chmotd.lobby"));
}

TEST(ValueConversions, PortsInOrderWithTheExtraOnesOnRequest) {
  const std::vector<registry::ListenerEndpoint> endpoints{{8888, registry::PeerAddress::v4(0, 0, 0, 0)},
                                                          {7777, registry::PeerAddress::v4(127, 0, 0, 1)}};
  EXPECT_EQ(collect_ports(endpoints), (std::vector<std::uint16_t>{8888, 7777}));
  EXPECT_EQ(collect_ports(endpoints, {6699}, true), (std::vector<std::uint16_t>{8888, 7777, 6699}));
  EXPECT_EQ(collect_ports(endpoints, {6699}, false), (std::vector<std::uint16_t>{8888, 7777}));
}

TEST(ValueConversions, StreamEventAndReportRow) {
  const auto event = operation_log_stream_event(12, 345, "{\"a\":1}");
  EXPECT_EQ(event.id, "12:345");
  EXPECT_EQ(event.json, "{\"a\":1}");

  auto row = extended_report_row({"srv", "\xE3\x81\x82", "1", "2", "3", "4", "5"});  // HIRAGANA A
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "srv \x82\xA0 1 2 3 4 5");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(extended_report_row({"\xF0\x9F\x98\x80", "", "", "", "", "", ""}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "BRELLIX_EXTENDED_REPORT_DEGRADED row-not-cp932\n");
}

}  // namespace
}  // namespace brellix::handlers

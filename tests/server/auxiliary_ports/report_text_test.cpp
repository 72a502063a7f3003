// The extended report's text: header totals, row columns, gibibytes, the
// hide rule, byte order of the rows and saturating sums.
#include "auxiliary_ports/report_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace brellix::auxiliary_ports {
namespace {

ReportRecord record(std::string name, std::int64_t slots, std::uint64_t bytes = 0, bool hub = false) {
  ReportRecord r;
  r.name = std::move(name);
  r.info = "info";
  r.users = 3;
  r.slots = slots;
  r.files = 1500;
  r.bytes = bytes;
  r.port = 8888;
  r.hub = hub;
  return r;
}

TEST(ReportTextTest, OneServerShowsItsRowUnderTheTotals) {
  EXPECT_EQ(render_extended_report({record("alpha", 100, 5'368'709'120)}, false),
            "1 3 100 1500 5\r\nalpha 8888 3 100 1500 5 info\r\n");
  EXPECT_EQ(render_extended_report({}, true), "0 0 0 0 0\r\n");
}

TEST(ReportTextTest, HiddenRowsStillCountInTheTotals) {
  const auto records = build_report_records(record("alpha", 100), {record("small", 8), record("hub", 50, 0, true)});
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.front().name, "alpha");
  EXPECT_EQ(render_extended_report(records, true), "1 9 158 4500 0\r\nalpha 8888 3 100 1500 0 info\r\n");
  EXPECT_EQ(render_extended_report(records, false).substr(0, 16), "3 9 158 4500 0\r\n");
}

TEST(ReportTextTest, GibibytesAreTruncatedAndRowsSortByBytes) {
  const std::string text =
      render_extended_report({record("b", 20, 2 * 1'073'741'824ULL - 1), record("a", 20, 1'073'741'823),
                              record("Z", 20)},
                             false);
  EXPECT_EQ(text,
            "3 9 60 4500 2\r\n"
            "Z 8888 3 20 1500 0 info\r\n"
            "a 8888 3 20 1500 0 info\r\n"
            "b 8888 3 20 1500 1 info\r\n");
}

TEST(ReportTextTest, PeersFiguresSaturateAndUnencodableRowsAreLeftOut) {
  ReportRecord huge = record("peer", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  ReportRecord emoji = record("\xF0\x9F\x98\x80", 20);
  const std::string text = render_extended_report({record("alpha", 20, 1'073'741'824), huge, emoji}, false);
  EXPECT_TRUE(text.starts_with("2 9 9223372036854775807 4500 17179869183\r\n")) << text;
  EXPECT_EQ(text.find("\xF0\x9F"), std::string::npos);
}

}  // namespace
}  // namespace brellix::auxiliary_ports

#include "observability/version.h"

#include <gtest/gtest.h>

#include <regex>

namespace brellix::observability {
namespace {

TEST(VersionTexts, IdentifierAndBanner) {
  const std::string id = format_server_version_id();
  std::smatch date;
  ASSERT_TRUE(std::regex_match(id, date, std::regex(R"(Brellix-Server 1\.1\.6 \[(\d{4})/(\d{2})/(\d{2})\])"))) << id;
  const int month = std::stoi(date[2]);
  const int day = std::stoi(date[3]);
  EXPECT_GE(std::stoi(date[1]), 2024);
  EXPECT_TRUE(month >= 1 && month <= 12) << id;
  EXPECT_TRUE(day >= 1 && day <= 31) << id;
  EXPECT_EQ(build_date_text(), id.substr(id.size() - 11, 10));
  EXPECT_EQ(format_version_banner(), "Brellix Server 1.1.6 (" + std::string(kPublisherText) + ")");
}

}  // namespace
}  // namespace brellix::observability

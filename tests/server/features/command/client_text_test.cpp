#include <gtest/gtest.h>

#include "features/command/client_text.h"

namespace brellix::features {
namespace {

TEST(ClientTextAndCensus, ClientTextByTheSessionsEncoding) {
  const std::string kana = "\x83\x41";  // CP932 katakana A
  EXPECT_EQ(decode_client_text(kana, protocol::Encoding::Cp932), std::optional<std::string>("\xE3\x82\xA2"));
  EXPECT_EQ(decode_client_text(kana, protocol::Encoding::Utf8), std::nullopt);
  EXPECT_EQ(decode_client_text("\xE3\x82\xA2", protocol::Encoding::Utf8), std::optional<std::string>("\xE3\x82\xA2"));
  const std::vector<protocol::FieldRange> fields{{0, 2}, {3, 5}};
  EXPECT_EQ(payload_field_text("ab \x83\x41", fields, protocol::Encoding::Cp932, 1), std::optional<std::string>("\xE3\x82\xA2"));
  EXPECT_EQ(payload_field_text("ab \x83\x41", fields, protocol::Encoding::Cp932, 2), std::nullopt);
}

TEST(ClientTextAndCensus, ClusterCensus) {
  const std::vector<LinkedServerRecord> records{{"hub.example", "Brellix Server 1.0"},
                                                {"HUB.example", "Other 2.0"},
                                                {"bad name", "Brellix Server 1.0"},
                                                {"other.example", "Brellix Server"}};
  auto census = census_cluster_servers(records, "Brellix Server");
  EXPECT_EQ(census.valid_names, (std::vector<std::string>{"hub.example", "other.example"}));
  EXPECT_EQ(census.other_software, (std::vector<std::string>{"other.example"}));
}

}  // namespace
}  // namespace brellix::features

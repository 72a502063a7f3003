#include <gtest/gtest.h>

#include "commands/executor_routines.h"

namespace brellix::commands {
namespace {

TEST(ExecutorRoutines, NameKeysEqual) {
  EXPECT_TRUE(name_keys_equal(std::string("Alice"), "aLICE"));
  EXPECT_FALSE(name_keys_equal(std::string("alice"), "alicia"));
  EXPECT_FALSE(name_keys_equal(std::nullopt, ""));
}

TEST(ExecutorRoutines, ClientTextByTheSessionsEncoding) {
  const std::string kana = "\x83\x41";  // CP932 katakana A
  EXPECT_EQ(decode_client_text(kana, false), std::optional<std::string>("\xE3\x82\xA2"));
  EXPECT_EQ(decode_client_text(kana, true), std::nullopt);
  EXPECT_EQ(decode_client_text("\xE3\x82\xA2", true), std::optional<std::string>("\xE3\x82\xA2"));
  const std::vector<protocol::FieldRange> fields{{0, 2}, {3, 5}};
  EXPECT_EQ(payload_field_text("ab \x83\x41", fields, false, 1), std::optional<std::string>("\xE3\x82\xA2"));
  EXPECT_EQ(payload_field_text("ab \x83\x41", fields, false, 2), std::nullopt);
}

TEST(ExecutorRoutines, TextBeforeField) {
  const std::vector<protocol::FieldRange> plain{{0, 1}, {2, 3}, {4, 5}};
  EXPECT_EQ(text_before_field("a b c", plain, 2), std::optional<std::string>("a b"));
  EXPECT_EQ(text_before_field("a b c", plain, 3), std::optional<std::string>("a b c"));
  EXPECT_EQ(text_before_field("a b c", plain, 0), std::nullopt);
  EXPECT_EQ(text_before_field("a b c", plain, 4), std::nullopt);
  const std::vector<protocol::FieldRange> quoted{{0, 1}, {3, 6}};
  EXPECT_EQ(text_before_field("a \"b c\"", quoted, 1), std::optional<std::string>("a"));
}

TEST(ExecutorRoutines, ClusterCensus) {
  const std::vector<LinkedServerRecord> records{{"hub.example", "Brellix Server 1.0"},
                                                {"HUB.example", "Other 2.0"},
                                                {"bad name", "Brellix Server 1.0"},
                                                {"other.example", "Brellix Server"}};
  auto census = census_cluster_servers(records, "Brellix Server");
  EXPECT_EQ(census.valid_names, (std::vector<std::string>{"hub.example", "other.example"}));
  EXPECT_EQ(census.other_software, (std::vector<std::string>{"other.example"}));
}

}  // namespace
}  // namespace brellix::commands

#include "persistence/unseen_names.h"

#include <gtest/gtest.h>

namespace brellix::persistence {
namespace {

TEST(UnseenNames, KeepTheFirstOccurrenceOfEachName) {
  std::unordered_set<std::string> seen;
  EXPECT_EQ(keep_unseen_name(seen, "leech"), "leech");
  EXPECT_EQ(keep_unseen_name(seen, "leech"), std::nullopt);
  EXPECT_EQ(keep_unseen_name(seen, "user"), "user");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(keep_unseen_name_value(seen, "say \"hi\""), nlohmann::json("say \"hi\""));
  EXPECT_EQ(keep_unseen_name_value(seen, "user"), std::nullopt);
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace brellix::persistence

// The per-link list pruning: by a set of settled names (Unicode letter case
// folded, order kept) and the removal of one pair by its two names.
#include "links/state_pruning.h"

#include <gtest/gtest.h>

namespace brellix::links {
namespace {

TEST(StatePruning, DropsTheSettledNamesAndKeepsTheOrder) {
  const std::vector<NamePair> pairs = {{"#a", "Bob"}, {"#b", "carl"}, {"#c", "ÄRGER"}, {"#d", "dan"}};
  auto kept = pairs;
  prune_pairs_by_name(kept, {});
  EXPECT_EQ(kept, pairs);
  prune_pairs_by_name(kept, {"bob", "ärger", "nobody"});
  EXPECT_EQ(kept, (std::vector<NamePair>{{"#b", "carl"}, {"#d", "dan"}}));

  std::vector<NamedEntry> entries = {{"Bob", {"x", "y"}}, {"carl", {}}, {"ÄRGER", {"z"}}};
  prune_entries_by_name(entries, {"carl", "ärger"});
  EXPECT_EQ(entries, (std::vector<NamedEntry>{{"Bob", {"x", "y"}}}));
}

TEST(StatePruning, RemovesOnePairByItsTwoNames) {
  struct Case {
    NamePair pair;
    bool stays;
  };
  const std::string long_name = "#" + std::string(32, 'A');
  const Case cases[] = {
      {{"#Chat", "BOB"}, false},          // first name ASCII-folded, second Unicode-folded
      {{"#chat", "bob2"}, true},          // another second name
      {{"#chát", "bob"}, true},           // only ASCII letters fold in the first name
      {{"", "bob"}, true},                // not a channel name: always stays
      {{"#ch\nat", "bob"}, true},
      {{long_name, "bob"}, true},         // 33 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_pair_differs(c.pair, "#chat", "bob"), c.stays) << c.pair.first << " " << c.pair.second;
  }
  EXPECT_TRUE(named_pair_differs({long_name, "bob"}, "#" + std::string(32, 'a'), "bob"));

  std::vector<NamePair> pairs = {{"#chat", "bob"}, {"#other", "bob"}, {"#CHAT", "Bob"}, {"#chat", "amy"}};
  remove_named_pair(pairs, "#chat", "bob");
  EXPECT_EQ(pairs, (std::vector<NamePair>{{"#other", "bob"}, {"#chat", "amy"}}));
}

}  // namespace
}  // namespace brellix::links

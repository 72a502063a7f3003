// The expansion of share-listing answers through a share-store lookup.
#include "effects/share_listing.h"

#include <gtest/gtest.h>

#include <map>

namespace brellix::effects {
namespace {

// A store that knows two items and fails on "broken".
std::expected<std::vector<std::string>, shares::ShareStoreError> lookup(std::string_view text) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> known{
      {"music", {"a.mp3", "b.mp3"}},
      {"none", {}},
  };
  if (text == "broken") return std::unexpected(shares::ShareStoreError::of(shares::ShareStoreErrorKind::Storage));
  auto found = known.find(text);
  return found == known.end() ? std::vector<std::string>{} : found->second;
}

TEST(ShareListing, ItemsAreReplacedByTheirTextsUntilTheEndTag) {
  ShareListingAnswer answer{kShareListingItemsKind,
                            {{1, "music"}, {7, "kept as is"}, {0, "music"}, {0, "none"}, {255, ""}, {1, "music"}}};
  auto expanded = expand_share_listing(answer, lookup);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(expanded->answer.items, (std::vector<ShareListingItem>{{1, "a.mp3"},
                                                                   {1, "b.mp3"},
                                                                   {7, "kept as is"},
                                                                   {0, "a.mp3"},
                                                                   {0, "b.mp3"}}));
  EXPECT_TRUE(expanded->listed_added);
}

TEST(ShareListing, FlagErrorsAndOtherKinds) {
  // Tag 1 texts alone, or tag 0 items without texts, add no listed entry.
  auto plain = expand_share_listing({kShareListingItemsKind, {{1, "music"}, {0, "none"}}}, lookup);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->listed_added);
  // The first lookup error is the answer.
  auto failed = expand_share_listing({kShareListingItemsKind, {{1, "music"}, {0, "broken"}}}, lookup);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, shares::ShareStoreErrorKind::Storage);
  // Another kind passes unchanged, with the flag set, and asks nothing.
  const ShareListingAnswer other{4, {{0, "broken"}}};
  auto passed = expand_share_listing(other, lookup);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->answer, other);
  EXPECT_TRUE(passed->listed_added);
}

}  // namespace
}  // namespace brellix::effects

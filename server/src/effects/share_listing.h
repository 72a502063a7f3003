// The expansion of a share-listing answer: the items that name share-store
// entries are replaced by the texts the share store holds for them, and
// whether any of the listed kind (tag 0) was added is reported beside.
// A pure step over the answer; the share-store lookup is the caller's, run
// on whatever thread the caller runs it (it blocks when the store does).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shares/share_error.h"

namespace brellix::effects {

// The kind of answer that holds a list of items.
inline constexpr std::uint8_t kShareListingItemsKind = 5;
// The tag that ends an item list; nothing after it is kept.
inline constexpr std::uint8_t kShareListingEndTag = 255;

struct ShareListingItem {
  std::uint8_t tag = 0;
  std::string text;
  friend bool operator==(const ShareListingItem&, const ShareListingItem&) = default;
};

struct ShareListingAnswer {
  std::uint8_t kind = 0;
  std::vector<ShareListingItem> items;
  friend bool operator==(const ShareListingAnswer&, const ShareListingAnswer&) = default;
};

struct ExpandedShareListing {
  ShareListingAnswer answer;
  // An item list: a tag 0 text was added. Any other kind: always set.
  bool listed_added = false;
};

// The share store's texts for one item's text.
using ShareItemLookup =
    std::function<std::expected<std::vector<std::string>, shares::ShareStoreError>(std::string_view)>;

// Items of tags 0 and 1 become one item of the same tag per text the lookup
// answers; other tags are copied, and tag 255 ends the list. The first
// lookup error is the answer. Answers of other kinds pass through.
std::expected<ExpandedShareListing, shares::ShareStoreError> expand_share_listing(ShareListingAnswer answer,
                                                                                  const ShareItemLookup& lookup);

}  // namespace brellix::effects

#include "effects/share_listing.h"

#include <limits>
#include <utility>

namespace brellix::effects {

std::expected<ExpandedShareListing, shares::ShareStoreError> expand_share_listing(ShareListingAnswer answer,
                                                                                  const ShareItemLookup& lookup) {
  if (answer.kind != kShareListingItemsKind) return ExpandedShareListing{std::move(answer), true};
  ShareListingAnswer expanded{answer.kind, {}};
  std::uint64_t listed = 0;
  for (auto& item : answer.items) {
    if (item.tag == kShareListingEndTag) break;
    if (item.tag != 0 && item.tag != 1) {
      expanded.items.push_back(std::move(item));
      continue;
    }
    auto texts = lookup(item.text);
    if (!texts) return std::unexpected(std::move(texts.error()));
    for (auto& text : *texts) {
      expanded.items.push_back(ShareListingItem{item.tag, std::move(text)});
      if (item.tag == 0 && listed < std::numeric_limits<std::uint64_t>::max()) ++listed;
    }
  }
  return ExpandedShareListing{std::move(expanded), listed > 0};
}

}  // namespace brellix::effects

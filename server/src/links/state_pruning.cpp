#include "links/state_pruning.h"

#include <algorithm>

#include "channels/registered_channel.h"
#include "support/unicode.h"

namespace brellix::links {

namespace {

// Text that is not UTF-8 is compared as it stands.
std::string lowered(std::string_view text) {
  auto folded = support::lowercase_utf8(text);
  return folded ? std::move(*folded) : std::string(text);
}

}  // namespace

void prune_pairs_by_name(std::vector<NamePair>& pairs, const NameSet& settled) {
  if (settled.empty()) return;
  std::erase_if(pairs, [&settled](const NamePair& pair) { return settled.contains(lowered(pair.second)); });
}

void prune_entries_by_name(std::vector<NamedEntry>& entries, const NameSet& settled) {
  if (settled.empty()) return;
  std::erase_if(entries, [&settled](const NamedEntry& entry) { return settled.contains(lowered(entry.name)); });
}

bool named_pair_differs(const NamePair& pair, std::string_view first, std::string_view second) {
  const std::string_view name = pair.first;
  if (name.empty() || name.size() > 32 || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return true;
  }
  if (channels::fold_channel_key(name) != first) return true;
  return lowered(pair.second) != second;
}

void remove_named_pair(std::vector<NamePair>& pairs, std::string_view first, std::string_view second) {
  std::erase_if(pairs, [&](const NamePair& pair) { return !named_pair_differs(pair, first, second); });
}

}  // namespace brellix::links

// The pruning of a link's per-link state lists: the pairs and the named
// entries that the link loop keeps, cut back once it has settled a batch of
// names, and the removal of one pair by its two names.
// Pure functions over the caller's lists; any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brellix::links {

struct NamePair {
  std::string first;
  std::string second;
  bool operator==(const NamePair&) const = default;
};

struct NamedEntry {
  std::string name;
  std::vector<std::string> values;
  bool operator==(const NamedEntry&) const = default;
};

// Names in lower case (Unicode rules).
using NameSet = std::unordered_set<std::string>;

// Keeps, in order, the pairs whose second name (lower-cased) is not in
// `settled`.
void prune_pairs_by_name(std::vector<NamePair>& pairs, const NameSet& settled);
// Keeps, in order, the entries whose name (lower-cased) is not in
// `settled`; a dropped entry takes its values with it.
void prune_entries_by_name(std::vector<NamedEntry>& entries, const NameSet& settled);

// Whether `pair` stays when the pair (`first`, `second`) is removed; both
// given names in lower case. A pair whose first name is not 1 to 32 bytes or
// holds NUL, LF or CR always stays.
bool named_pair_differs(const NamePair& pair, std::string_view first, std::string_view second);
// Keeps, in order, the pairs for which named_pair_differs holds.
void remove_named_pair(std::vector<NamePair>& pairs, std::string_view first, std::string_view second);

}  // namespace brellix::links

// The search page read of a caller that would rather not hold its thread
// long (an asynchronous worker): which plan a page follows, and a page read
// within a budget of wall time. Blocking like every share-store read; safe on
// any thread, one read per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "shares/share_search.h"

namespace brellix::shares {

// What one page asks of the name index, however long or many its keywords:
// FTS5 reads each trigram's list whole, and no deadline stops it while it
// does. Each candidate of a keyword asks for at most this many trigrams (the
// first ones and the last), and only the first kMaxIndexedKeywords keywords
// the index can serve are asked; the conditions still test every keyword.
inline constexpr std::size_t kMaxTrigramsPerCandidate = 8;
inline constexpr std::size_t kMaxIndexedKeywords = 8;

// The plan a page of these (expanded) terms follows: the name index when
// one FILENAME CONTAINS keyword or more can narrow the names through it.
SearchPlan search_plan_of(const std::vector<ShareSearchTerm>& terms);

// The same page as `search_shares` read within `budget` of wall time:
// nothing when the statement ran past it (it is stopped, the store stays
// healthy and the caller reads the page again without a budget).
std::optional<std::expected<ShareSearchPage, ShareStoreError>> search_shares_within(
    const ShareStore& store, std::string_view owner_key, const std::vector<ShareSearchTerm>& terms,
    std::uint64_t cursor, std::uint64_t watermark, std::uint64_t limit, std::chrono::nanoseconds budget);

}  // namespace brellix::shares

// The name index's match expression narrowed by how many filenames hold
// each trigram: per LIKE candidate of a keyword, its rarest trigram and those
// nearly as rare instead of the trigrams that merely cover it. The counts
// only steer which lists the index walks; the names found are a superset of
// those the LIKE conditions accept either way. Pure; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brellix::shares {

// How many filenames hold a trigram, the trigram given as the index folds
// it (ASCII and full-width letters lowered); nothing when unknown.
using TrigramCounter = std::function<std::optional<std::uint64_t>(std::string_view trigram)>;

// The most trigrams one candidate asks for when counts are known.
inline constexpr std::size_t kMaxRareTrigrams = 3;

// As `share_name_match` (share_search.h), with each candidate asking for
// its rarest trigram and those at most four times as common (at most
// kMaxRareTrigrams, in text order); a candidate with an unknown count asks
// for its covering trigrams. None where `share_name_match` gives none.
std::optional<std::string> share_name_match(std::string_view keyword, const TrigramCounter& counts);

}  // namespace brellix::shares

// Look-ups in ascending lists of share sequences (the mirror's trigram
// lists) made one after another at ascending sequences, as a page's walk
// makes them. Plain functions on their arguments; safe on any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace brellix::shares {

// The first entry of the ascending [from, end) not below `sequence`, as
// std::lower_bound finds it, by steps that double from `from` and a binary
// search within the last one. Each look-up of a walk is most often a few
// entries past the last one found: the steps stay near that place, in lines
// already read, where a binary search over the whole rest of a long list
// (that of a common trigram, which may name every row) starts far away, in
// lines that miss the cache.
inline std::span<const std::uint32_t>::iterator first_not_below(std::span<const std::uint32_t>::iterator from,
                                                                std::span<const std::uint32_t>::iterator end,
                                                                std::uint64_t sequence) {
  if (from == end || *from >= sequence) return from;
  // Every entry up to `low` is below `sequence`.
  auto low = from;
  for (std::size_t step = 1;; step *= 2) {
    const auto left = static_cast<std::size_t>(end - low);
    if (step >= left) return std::lower_bound(low + 1, end, sequence);
    const auto probe = low + static_cast<std::ptrdiff_t>(step);
    if (*probe >= sequence) return std::lower_bound(low + 1, probe + 1, sequence);
    low = probe;
  }
}

}  // namespace brellix::shares

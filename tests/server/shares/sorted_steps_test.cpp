#include "shares/sorted_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace brellix::shares {
namespace {

// Every start, every sequence around the entries (below, on, between and
// above them) and lists of every length up to past several doubled steps:
// the answer is std::lower_bound's over the rest of the list.
TEST(SortedSteps, FindsWhatLowerBoundFindsFromEveryStart) {
  struct Case {
    const char* name;
    std::uint32_t first;
    std::uint32_t gap;  // 0: every other entry repeats the one before
  };
  constexpr Case kCases[] = {{"consecutive", 1, 1}, {"gaps", 5, 3}, {"repeats", 2, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::size_t length = 0; length <= 70; ++length) {
      std::vector<std::uint32_t> entries;
      for (std::size_t i = 0; i < length; ++i) {
        const auto step = c.gap == 0 ? static_cast<std::uint32_t>(i / 2) * 2 : static_cast<std::uint32_t>(i) * c.gap;
        entries.push_back(c.first + step);
      }
      const std::span<const std::uint32_t> list(entries);
      const std::uint64_t top = entries.empty() ? 2 : entries.back() + 2;
      for (std::size_t start = 0; start <= length; ++start) {
        for (std::uint64_t sequence = 0; sequence <= top; ++sequence) {
          const auto from = list.begin() + static_cast<std::ptrdiff_t>(start);
          const auto expected = std::lower_bound(from, list.end(), sequence);
          const auto found = first_not_below(from, list.end(), sequence);
          ASSERT_EQ(found - list.begin(), expected - list.begin())
              << "length " << length << ", start " << start << ", sequence " << sequence;
        }
      }
    }
  }
}

// Sequences past 32 bits are above every entry.
TEST(SortedSteps, ASequencePastEveryEntryEndsTheList) {
  const std::vector<std::uint32_t> entries = {1, 2, 0xFFFFFFFFu};
  const std::span<const std::uint32_t> list(entries);
  EXPECT_EQ(first_not_below(list.begin(), list.end(), std::uint64_t{1} << 32), list.end());
  EXPECT_EQ(first_not_below(list.begin(), list.end(), 0xFFFFFFFFu), list.begin() + 2);
}

}  // namespace
}  // namespace brellix::shares

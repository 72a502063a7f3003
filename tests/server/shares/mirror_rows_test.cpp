#include "shares/mirror_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>

namespace brellix::shares {
namespace {

MirroredShare row_named(std::uint64_t sequence) {
  MirroredShare share;
  share.row.created_sequence = sequence;
  // Long enough to live on the heap, so that a slot handed on with the old
  // row's text left in it would show.
  share.row.filename = protocol::SharedBytes::copy_of("C:\\share\\row number " + std::to_string(sequence) + ".mp3");
  share.owner_key = "owner" + std::to_string(sequence % 7);
  share.session_key = static_cast<std::int64_t>(sequence % 11);
  return share;
}

// Every sequence in [0, high] answers as the reference does, with its own row.
void expect_same(const MirrorRows& rows, const std::map<std::uint64_t, std::string>& reference, std::uint64_t high) {
  ASSERT_EQ(rows.size(), reference.size());
  for (std::uint64_t sequence = 0; sequence <= high; ++sequence) {
    const MirroredShare* found = rows.find(sequence);
    auto expected = reference.find(sequence);
    if (expected == reference.end()) {
      ASSERT_EQ(found, nullptr) << "sequence " << sequence << " was erased or never stored";
    } else {
      ASSERT_NE(found, nullptr) << "sequence " << sequence << " is stored";
      ASSERT_EQ(found->row.filename, expected->second);
      ASSERT_EQ(found->row.created_sequence, sequence);
    }
  }
}

// Runs of consecutive sequences (as the store hands them out), erased in
// scattered order and stored again: every look-up must still find every row
// through the table's growth, its shrinking and the shifts of its erasures.
TEST(MirrorRows, FindsEveryRowThroughInsertsErasuresGrowthAndShrinking) {
  struct Case {
    const char* name;
    std::uint64_t span;     // sequences drawn from [1, span]
    int operations;
    int erase_per_mille;    // share of the operations that erase
  };
  constexpr Case kCases[] = {
      {"dense and growing", 3000, 6000, 250},
      {"dense churn", 600, 8000, 500},
      {"shrinks to a few", 2000, 6000, 700},
      {"sparse", 1'000'000, 3000, 300},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(29);
    MirrorRows rows;
    std::map<std::uint64_t, std::string> reference;
    std::uint64_t next = 1;
    for (int i = 0; i < c.operations; ++i) {
      const bool erase = !reference.empty() && static_cast<int>(random() % 1000) < c.erase_per_mille;
      if (erase) {
        auto victim = reference.begin();
        std::advance(victim, static_cast<std::ptrdiff_t>(random() % reference.size()));
        EXPECT_TRUE(rows.erase(victim->first));
        reference.erase(victim);
      } else {
        std::uint64_t sequence = c.span > 100'000 ? 1 + random() % c.span : next;
        next = next % c.span + 1;
        if (reference.contains(sequence)) continue;
        MirroredShare* stored = rows.insert(sequence, row_named(sequence));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->row.created_sequence, sequence);
        reference.emplace(sequence, stored->row.filename.to_string());
      }
      // After every step, not only at the end: a table resized later would
      // hide an erasure that cut a run of entries short.
      for (const auto& [sequence, name] : reference) {
        const MirroredShare* found = rows.find(sequence);
        ASSERT_NE(found, nullptr) << "sequence " << sequence << " after operation " << i;
        ASSERT_EQ(found->row.filename, name);
      }
    }
    expect_same(rows, reference, c.span > 100'000 ? 0 : c.span + 1);
  }
}

// A row stays where it was stored while others come and go around it, as
// the mirror's readers and its apply step rely on.
TEST(MirrorRows, KeepsARowInPlaceWhileOthersComeAndGo) {
  MirrorRows rows;
  const MirroredShare* kept = rows.insert(5, row_named(5));
  ASSERT_NE(kept, nullptr);
  for (std::uint64_t sequence = 6; sequence < 5000; ++sequence) ASSERT_NE(rows.insert(sequence, row_named(sequence)), nullptr);
  for (std::uint64_t sequence = 6; sequence < 4990; ++sequence) ASSERT_TRUE(rows.erase(sequence));
  EXPECT_EQ(rows.find(5), kept);
  EXPECT_EQ(kept->row.filename, row_named(5).row.filename);
  EXPECT_EQ(rows.size(), 11u);
}

TEST(MirrorRows, RefusesWhatItCannotHoldAndForgetsWhatItErased) {
  MirrorRows rows;
  EXPECT_EQ(rows.find(1), nullptr);
  EXPECT_FALSE(rows.erase(1));
  ASSERT_NE(rows.insert(7, row_named(7)), nullptr);
  // The same sequence twice: the first row stands.
  MirroredShare other = row_named(8);
  EXPECT_EQ(rows.insert(7, other), nullptr);
  EXPECT_EQ(rows.find(7)->row.filename, row_named(7).row.filename);
  // Sequences past 32 bits are never stored, nor confused with a low one.
  const std::uint64_t high = (std::uint64_t{1} << 32) + 7;
  EXPECT_EQ(rows.insert(high, row_named(high)), nullptr);
  EXPECT_EQ(rows.find(high), nullptr);
  EXPECT_FALSE(rows.erase(high));
  EXPECT_EQ(rows.size(), 1u);

  // A freed slot taken by the next row holds that row alone.
  EXPECT_TRUE(rows.erase(7));
  EXPECT_EQ(rows.find(7), nullptr);
  ASSERT_NE(rows.insert(3, row_named(3)), nullptr);
  ASSERT_NE(rows.insert(9, MirroredShare{}), nullptr);
  EXPECT_TRUE(rows.find(9)->row.filename.empty());
  EXPECT_TRUE(rows.find(9)->owner_key.empty());

  MirrorRows moved;
  moved = std::move(rows);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_NE(moved.find(3), nullptr);
  EXPECT_TRUE(rows.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty by contract
  EXPECT_EQ(rows.find(3), nullptr);
  ASSERT_NE(rows.insert(3, row_named(3)), nullptr);
  EXPECT_EQ(rows.size(), 1u);

  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.find(9), nullptr);
}

}  // namespace
}  // namespace brellix::shares

// The share mirror's rows by sequence. Each row lives in a slot of a few
// fixed blocks, where it stays put until it is erased; an open-addressed
// table of (sequence, slot) pairs finds it. A look-up reads one small table
// entry, most often already in cache, and then the row itself, where a map
// of nodes would read a bucket, a node and only then the row. Slots freed by
// erased rows are taken again by the next rows inserted.
// Used by ShareNameMirror alone; not thread-safe (the mirror's lock guards
// it: shared for `find`, exclusive for every change).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shares/share_search.h"

namespace brellix::shares {

// One mirrored row: the search row as the search statement reads it, and
// the columns its conditions test. The fields a search tests before it
// reads the name come first, so that they share the row's first cache line.
struct MirroredShare {
  bool counted = false;
  bool duplicate = false;
  // Whether the compared part of the name is ASCII only: no text with a
  // byte past ASCII can be in it, so a search skips such candidates (the
  // full-width forms).
  bool compared_ascii = false;
  // The name's bytes before its first NUL, the part LIKE compares.
  std::size_t compared_length = 0;
  std::string owner_key;
  std::int64_t session_key = 0;
  ShareSearchRow row;
};

class MirrorRows {
 public:
  MirrorRows() = default;
  // A moved-from set of rows is empty. Rows move only by assignment (the
  // mirror's repacking): no copy and no move construction.
  MirrorRows(const MirrorRows&) = delete;
  MirrorRows& operator=(MirrorRows&& other) noexcept;

  std::size_t size() const { return size_; }
  // Slots of erased rows that no row has taken again.
  std::size_t free_slots() const { return free_slots_.size(); }
  bool empty() const { return size_ == 0; }

  // The row of `sequence`, or null; valid until the row is erased or the
  // rows are cleared or moved from.
  const MirroredShare* find(std::uint64_t sequence) const;
  MirroredShare* find(std::uint64_t sequence);

  // Reads ahead, without waiting, for a look-up of `sequence` soon: the
  // table entry where it starts.
  void prefetch_entry(std::uint64_t sequence) const;
  // Reads ahead, without waiting, for a row about to be read: its own lines,
  // and every line of the compared part of its name once those lines are in
  // (a name's keyword often lies past its first line).
  static void prefetch_row(const MirroredShare& row);
  static void prefetch_name(const MirroredShare& row);

  // Stores the row of a sequence that is not stored yet; sequences above
  // 32 bits are not taken (the mirror is never trusted with them), nor is
  // one already stored: both answer null and change nothing.
  MirroredShare* insert(std::uint64_t sequence, MirroredShare share);
  // Erases the row of `sequence`, when stored; whether it was.
  bool erase(std::uint64_t sequence);
  // Erases every row and gives back every block and the table.
  void clear();

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kBlockShift = 9;  // 512 rows a block
  static constexpr std::size_t kBlockRows = std::size_t{1} << kBlockShift;
  static constexpr std::size_t kSmallestTable = 16;

  struct Entry {
    std::uint32_t sequence = 0;
    std::uint32_t slot = kEmpty;
  };

  std::size_t home_of(std::uint32_t sequence) const;
  // The table index that holds `sequence`, or the table's size.
  std::size_t index_of(std::uint64_t sequence) const;
  MirroredShare& row_at(std::uint32_t slot) const { return blocks_[slot >> kBlockShift][slot & (kBlockRows - 1)]; }
  void place(Entry entry);
  void resize_table(std::size_t capacity);

  std::vector<Entry> table_;  // a power of two in size, at most three quarters full
  std::size_t shift_ = 64;    // 64 minus the table size's bits
  std::vector<std::unique_ptr<MirroredShare[]>> blocks_;
  std::vector<std::uint32_t> free_slots_;
  std::uint32_t slots_used_ = 0;  // slots ever handed out in the blocks
  std::size_t size_ = 0;
};

}  // namespace brellix::shares

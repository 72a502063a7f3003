#include "shares/mirror_rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

namespace brellix::shares {

MirrorRows& MirrorRows::operator=(MirrorRows&& other) noexcept {
  if (this != &other) {
    table_ = std::exchange(other.table_, {});
    shift_ = std::exchange(other.shift_, 64);
    blocks_ = std::exchange(other.blocks_, {});
    free_slots_ = std::exchange(other.free_slots_, {});
    slots_used_ = std::exchange(other.slots_used_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Sequences are handed out one after another: a multiplicative hash spreads
// a run of them over the whole table.
std::size_t MirrorRows::home_of(std::uint32_t sequence) const {
  return static_cast<std::size_t>((std::uint64_t{sequence} * 0x9E3779B97F4A7C15ull) >> shift_);
}

std::size_t MirrorRows::index_of(std::uint64_t sequence) const {
  if (table_.empty() || sequence > std::numeric_limits<std::uint32_t>::max()) return table_.size();
  const auto wanted = static_cast<std::uint32_t>(sequence);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = home_of(wanted);; at = (at + 1) & mask) {
    const Entry& entry = table_[at];
    if (entry.slot == kEmpty) return table_.size();
    if (entry.sequence == wanted) return at;
  }
}

const MirroredShare* MirrorRows::find(std::uint64_t sequence) const {
  const std::size_t at = index_of(sequence);
  return at == table_.size() ? nullptr : &row_at(table_[at].slot);
}

MirroredShare* MirrorRows::find(std::uint64_t sequence) {
  const std::size_t at = index_of(sequence);
  return at == table_.size() ? nullptr : &row_at(table_[at].slot);
}

void MirrorRows::prefetch_entry(std::uint64_t sequence) const {
  if (table_.empty()) return;
  __builtin_prefetch(&table_[home_of(static_cast<std::uint32_t>(sequence))]);
}

void MirrorRows::prefetch_row(const MirroredShare& row) {
  const char* bytes = reinterpret_cast<const char*>(&row);
  constexpr std::size_t kCacheLine = 64;
  for (std::size_t offset = 0; offset < sizeof(MirroredShare); offset += kCacheLine) __builtin_prefetch(bytes + offset);
}

void MirrorRows::prefetch_name(const MirroredShare& row) {
  constexpr std::uintptr_t kCacheLine = 64;
  const char* name = row.row.filename.view().data();
  if (row.compared_length == 0) {
    __builtin_prefetch(name);
    return;
  }
  // Each line from the one of the first byte to the one of the last, at
  // most a few: a long name's later lines come in as it is read.
  constexpr std::uintptr_t kMostLines = 4;
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(name) & ~(kCacheLine - 1);
  const std::uintptr_t last = std::min(reinterpret_cast<std::uintptr_t>(name + row.compared_length - 1),
                                       first + (kMostLines - 1) * kCacheLine);
  for (std::uintptr_t line = first; line <= last; line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

void MirrorRows::place(Entry entry) {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = home_of(entry.sequence);
  while (table_[at].slot != kEmpty) at = (at + 1) & mask;
  table_[at] = entry;
}

void MirrorRows::resize_table(std::size_t capacity) {
  std::vector<Entry> old(capacity);
  old.swap(table_);
  shift_ = 64 - static_cast<std::size_t>(std::countr_zero(capacity));
  for (const Entry& entry : old) {
    if (entry.slot != kEmpty) place(entry);
  }
}

MirroredShare* MirrorRows::insert(std::uint64_t sequence, MirroredShare share) {
  if (sequence > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  if (index_of(sequence) != table_.size()) return nullptr;
  if ((size_ + 1) * 4 > table_.size() * 3) resize_table(std::max(kSmallestTable, table_.size() * 2));
  std::uint32_t slot = 0;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    if (slots_used_ == blocks_.size() * kBlockRows) blocks_.push_back(std::make_unique<MirroredShare[]>(kBlockRows));
    slot = slots_used_++;
  }
  MirroredShare& row = row_at(slot);
  row = std::move(share);
  place(Entry{static_cast<std::uint32_t>(sequence), slot});
  ++size_;
  return &row;
}

bool MirrorRows::erase(std::uint64_t sequence) {
  std::size_t hole = index_of(sequence);
  if (hole == table_.size()) return false;
  const std::uint32_t slot = table_[hole].slot;
  // The slot's strings go now, not when the slot is taken again.
  row_at(slot) = MirroredShare{};
  free_slots_.push_back(slot);
  --size_;
  if (size_ == 0) {
    clear();
    return true;
  }
  // Backward shift: every later entry of the same run that may sit in the
  // hole (its home is not between the hole and itself) moves into it, so
  // that no look-up stops early at an empty entry.
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = (hole + 1) & mask; table_[at].slot != kEmpty; at = (at + 1) & mask) {
    const std::size_t home = home_of(table_[at].sequence);
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = Entry{};
  if (table_.size() > kSmallestTable && size_ * 8 < table_.size()) resize_table(table_.size() / 2);
  return true;
}

void MirrorRows::clear() {
  std::vector<Entry>().swap(table_);
  shift_ = 64;
  blocks_.clear();
  std::vector<std::uint32_t>().swap(free_slots_);
  slots_used_ = 0;
  size_ = 0;
}

}  // namespace brellix::shares

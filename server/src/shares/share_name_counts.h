// Estimated counts of the names in the name index (`share_names`) that hold
// each trigram. The share writer keeps them as it indexes and unindexes
// names; a search reads them to ask the index for the rarest trigrams of a
// keyword instead of the ones that every name holds, whose lists FTS5 would
// read whole.
//
// The counts are estimates and only ever cost time, never rows: any of a
// candidate's trigrams find every name that holds the candidate, and the
// LIKE conditions decide each row. Trigrams share buckets, a name holding a
// trigram twice counts it twice, and only ASCII and full-width Latin letters
// are folded (the index folds more).
//
// One writer thread calls add and remove; estimates are read on any thread
// (relaxed atomics: a count a little behind the store is still an estimate).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brellix::shares {

class ShareNameCounts {
 public:
  static constexpr std::size_t kBuckets = std::size_t{1} << 16;

  ShareNameCounts() = default;
  ShareNameCounts(const ShareNameCounts&) = delete;
  ShareNameCounts& operator=(const ShareNameCounts&) = delete;
  ~ShareNameCounts();

  // The trigrams of a name that went into, or out of, the index.
  void add(std::string_view name);
  void remove(std::string_view name);

  // The estimated number of indexed names holding the three characters
  // (code points; letters of either case give the same estimate).
  std::uint32_t estimate(char32_t first, char32_t second, char32_t third) const;

  // Whether the counts saw every name the index holds: set when the store
  // was created empty. Without it a search asks for trigrams as if it had
  // no counts.
  bool complete() const { return complete_.load(std::memory_order_acquire); }
  void mark_complete() { complete_.store(true, std::memory_order_release); }

 private:
  void change(std::string_view name, bool adding);

  // `kBuckets` counts, made by the writer's first add: a server whose
  // clients share nothing keeps none (every estimate is then 0). Set once,
  // by the writer; read on any thread.
  std::atomic<std::atomic<std::uint32_t>*> counts_{nullptr};
  std::atomic<bool> complete_{false};
};

// The code point of UTF-8 text at `i`, moving `i` past it; a byte that
// starts no valid sequence stands for itself, as 0x110000 plus the byte.
// The counts and the search's keyword walk read text alike through it.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Calls `visit(first, second, third)` for every three consecutive code
// points of `text`, in order, as `next_code_point` reads them.
template <typename Visit>
void for_each_code_point_triple(std::string_view text, Visit&& visit) {
  char32_t window[2] = {0, 0};
  std::size_t seen = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (seen >= 2) visit(window[0], window[1], cp);
    window[0] = window[1];
    window[1] = cp;
    ++seen;
  }
}

// The code point the counts and the search's trigram choice treat a letter
// as: ASCII and full-width Latin capitals lowered, everything else as is.
char32_t fold_trigram_letter(char32_t cp);

}  // namespace brellix::shares

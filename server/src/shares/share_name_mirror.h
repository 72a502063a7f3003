// The share mirror: every row of `shares` with its session's identity and
// owner, as the last committed round of the share writer left them, and
// lists of the rows whose names hold each three letters or digits (folded),
// in sequence order. Searches of the plainest shape read their pages here
// instead of through SQLite; they give the same rows in the same order.
//
// The mirror follows the store only while it can prove that it does: it
// starts trusted only for a store created empty, follows the rows the
// writer's connection changed (read back after each commit), and stops being
// trusted for the rest of the run at the first doubt (another connection
// committed, a row the search would read differently, a second writer). An
// untrusted mirror answers nothing and every search reads SQLite.
//
// One writer thread applies rounds; any thread reads. Lock: `mutex_`
// (shared for reads, exclusive while a round is applied); it is taken alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shares/mirror_rows.h"
#include "shares/share_search.h"

namespace brellix::shares {

class ShareNameMirror {
 public:
  // Folded trigrams of letters and digits: 36 symbols in each place.
  static constexpr std::size_t kTrigrams = 36 * 36 * 36;

  // A letter's or digit's symbol (0-35, ASCII and full-width alike, either
  // case); -1 for every other code point.
  static int symbol_of(char32_t cp);
  // The trigram of three folded symbols, or none when one is not a letter
  // or digit (ASCII or full-width, either case).
  static std::optional<std::uint32_t> trigram_of(char32_t first, char32_t second, char32_t third);
  // The distinct trigrams of a text, ascending.
  static std::vector<std::uint32_t> trigrams_of(std::string_view text);

  ShareNameMirror();

  bool trusted() const { return trusted_.load(std::memory_order_acquire) && followed_.load(std::memory_order_acquire); }
  // Set once, when the store was created empty.
  void trust_from_empty();
  // Never trusted again.
  void distrust();
  // Every writer connection the store opens: only the first may write
  // while the mirror is trusted.
  void writer_opened();
  // The share writer follows the store on that first connection (it is
  // trusted from then on); on any later one the trust ends.
  void attach_writer();

  // A committed round: each changed sequence with its row as now stored
  // (none when it is gone), and the keys of the session rows added or
  // removed.
  struct Change {
    std::uint64_t sequence = 0;
    std::optional<MirroredShare> share;
  };
  void apply(std::vector<Change> changes, std::span<const std::int64_t> changed_sessions);

  // What a search reads, under the shared lock.
  class View {
   public:
    const MirroredShare* find(std::uint64_t sequence) const;
    // Reads ahead, without waiting, for a `find` soon (see MirrorRows).
    void prefetch_entry(std::uint64_t sequence) const { mirror_.rows_.prefetch_entry(sequence); }
    // The sequences of the rows whose names held the trigram when they
    // were stored, ascending, possibly with rows since gone or repeated.
    std::span<const std::uint32_t> posting(std::uint32_t trigram) const;
    // MAX(created_sequence), 0 with no rows.
    std::uint64_t max_sequence() const;

   private:
    friend class ShareNameMirror;
    explicit View(const ShareNameMirror& mirror) : mirror_(mirror) {}
    const ShareNameMirror& mirror_;
  };

  // Runs `read` with a view under the shared lock; nothing when untrusted.
  template <typename Read>
  auto read(Read&& read) const -> std::optional<decltype(read(std::declval<const View&>()))> {
    std::shared_lock lock(mutex_);
    if (!trusted()) return std::nullopt;
    return read(View(*this));
  }

 private:
  void insert_postings(std::uint64_t sequence, std::string_view filename);
  void rebuild_postings();
  // Gives back every list and the table of them.
  void release_postings();

  std::atomic<bool> trusted_{false};
  std::atomic<bool> followed_{false};
  std::atomic<int> writers_{0};
  mutable std::shared_mutex mutex_;
  MirrorRows rows_;
  std::set<std::uint64_t> order_;  // the sequences of rows_, for the writer
  std::map<std::int64_t, std::size_t> rows_per_session_;
  // One trigram's list of sequences. A few thousand trigrams occur in a
  // store's names, of the 46,656 there are: a list's head is its entries'
  // block (null while it has none) with their count and room in 32 bits
  // each, 16 bytes where a vector's took 24, and a search still learns a
  // list's length from its head alone.
  class PostingList {
   public:
    bool empty() const { return size_ == 0; }
    std::uint32_t back() const { return entries_[size_ - 1]; }
    void pop_back() { --size_; }
    void push_back(std::uint32_t entry);
    std::span<const std::uint32_t> entries() const { return {entries_.get(), size_}; }

   private:
    std::unique_ptr<std::uint32_t[]> entries_;
    std::uint32_t size_ = 0;
    std::uint32_t room_ = 0;
  };

  // Sequences fit 32 bits here: a row above them ends the trust. Indexed
  // by trigram; empty until the first row is inserted and again once the
  // last has left.
  std::vector<PostingList> postings_;
  std::size_t live_entries_ = 0;   // entries of rows still here
  std::size_t stale_entries_ = 0;  // entries of rows gone or replaced
};

}  // namespace brellix::shares

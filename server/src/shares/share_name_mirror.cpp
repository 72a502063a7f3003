#include "shares/share_name_mirror.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "shares/share_name_counts.h"

namespace brellix::shares {
namespace {

// Entries of rows gone that the lists may hold before they are rebuilt,
// beyond as many as the live ones.
constexpr std::size_t kStaleSlack = 4096;

}  // namespace

// 0-9 for digits, 10-35 for letters.
int ShareNameMirror::symbol_of(char32_t cp) {
  if (cp >= 0xFF10 && cp <= 0xFF19) cp -= 0xFEE0;
  if (cp >= 0xFF21 && cp <= 0xFF3A) cp -= 0xFEE0;
  if (cp >= 0xFF41 && cp <= 0xFF5A) cp -= 0xFEE0;
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp >= 'A' && cp <= 'Z') return static_cast<int>(cp - 'A') + 10;
  if (cp >= 'a' && cp <= 'z') return static_cast<int>(cp - 'a') + 10;
  return -1;
}

std::optional<std::uint32_t> ShareNameMirror::trigram_of(char32_t first, char32_t second, char32_t third) {
  const int a = symbol_of(first);
  const int b = symbol_of(second);
  const int c = symbol_of(third);
  if (a < 0 || b < 0 || c < 0) return std::nullopt;
  return static_cast<std::uint32_t>((a * 36 + b) * 36 + c);
}

std::vector<std::uint32_t> ShareNameMirror::trigrams_of(std::string_view text) {
  std::vector<std::uint32_t> out;
  for_each_code_point_triple(text, [&](char32_t first, char32_t second, char32_t third) {
    if (auto trigram = trigram_of(first, second, third)) out.push_back(*trigram);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ShareNameMirror::ShareNameMirror() = default;

void ShareNameMirror::trust_from_empty() {
  std::unique_lock lock(mutex_);
  if (rows_.empty()) trusted_.store(true, std::memory_order_release);
}

void ShareNameMirror::distrust() {
  std::unique_lock lock(mutex_);
  trusted_.store(false, std::memory_order_release);
  rows_.clear();
  order_.clear();
  rows_per_session_.clear();
  release_postings();
}

void ShareNameMirror::writer_opened() {
  if (writers_.fetch_add(1) > 0) distrust();
}

void ShareNameMirror::attach_writer() {
  if (writers_.load() != 1 || followed_.exchange(true)) distrust();
}

void ShareNameMirror::PostingList::push_back(std::uint32_t entry) {
  if (size_ == room_) {
    const std::uint32_t grown_room = room_ == 0 ? 4 : room_ * 2;
    auto grown = std::make_unique_for_overwrite<std::uint32_t[]>(grown_room);
    if (size_ > 0) std::copy_n(entries_.get(), size_, grown.get());
    entries_ = std::move(grown);
    room_ = grown_room;
  }
  entries_[size_++] = entry;
}

void ShareNameMirror::insert_postings(std::uint64_t sequence, std::string_view filename) {
  // The table of lists is made for the first row: a server whose clients
  // share nothing keeps none (it is 729 KiB of list heads).
  if (postings_.empty()) postings_.resize(kTrigrams);
  for (std::uint32_t trigram : trigrams_of(filename)) {
    auto& list = postings_[trigram];
    // A new row's sequence is above every row still stored, so the entries
    // at or above it are of rows gone: drop them to keep the list ascending.
    while (!list.empty() && list.back() >= sequence) {
      list.pop_back();
      if (stale_entries_ > 0) --stale_entries_;
    }
    list.push_back(static_cast<std::uint32_t>(sequence));
    ++live_entries_;
  }
}

void ShareNameMirror::rebuild_postings() {
  // Once most slots are of rows gone, the rows move into fresh blocks in
  // sequence order and the old blocks are given back: the fresh ones take
  // less than the free slots already held.
  if (rows_.free_slots() > rows_.size()) {
    MirrorRows packed;
    for (std::uint64_t sequence : order_) packed.insert(sequence, std::move(*rows_.find(sequence)));
    rows_ = std::move(packed);
  }
  // The lists are built afresh, not cleared: a list keeps no more room
  // than its entries need, one that held many rows gone gives it back, and
  // the lists of trigrams no name holds any more go.
  for (auto& list : postings_) list = PostingList();
  live_entries_ = 0;
  stale_entries_ = 0;
  for (std::uint64_t sequence : order_) insert_postings(sequence, rows_.find(sequence)->row.filename.view());
}

void ShareNameMirror::release_postings() {
  std::vector<PostingList>().swap(postings_);
  live_entries_ = 0;
  stale_entries_ = 0;
}

void ShareNameMirror::apply(std::vector<Change> changes, std::span<const std::int64_t> changed_sessions) {
  std::unique_lock lock(mutex_);
  if (!trusted()) return;
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.sequence < b.sequence; });
  // Rows read back this round, per session.
  std::map<std::int64_t, std::size_t> refreshed;
  for (const auto& change : changes) {
    if (change.share) ++refreshed[change.share->session_key];
  }
  if (!changes.empty() && changes.back().sequence > std::numeric_limits<std::uint32_t>::max()) {
    trusted_.store(false, std::memory_order_release);
    lock.unlock();
    distrust();
    return;
  }
  bool rebuild = false;
  for (auto& change : changes) {
    if (MirroredShare* at = rows_.find(change.sequence)) {
      const std::size_t entries = trigrams_of(at->row.filename.view()).size();
      if (change.share && change.share->row.filename == at->row.filename) {
        // The same name: its entries stand.
        if (change.share->session_key != at->session_key) {
          if (--rows_per_session_[at->session_key] == 0) rows_per_session_.erase(at->session_key);
          ++rows_per_session_[change.share->session_key];
        }
        change.share->compared_length = at->compared_length;
        change.share->compared_ascii = at->compared_ascii;
        *at = std::move(*change.share);
        continue;
      }
      live_entries_ -= std::min(live_entries_, entries);
      stale_entries_ += entries;
      if (--rows_per_session_[at->session_key] == 0) rows_per_session_.erase(at->session_key);
      rows_.erase(change.sequence);
      order_.erase(change.sequence);
      // A row stored again under the same sequence (SQLite hands out the
      // sequence of a newest row gone) is placed as a new row below.
    }
    if (!change.share) continue;
    ++rows_per_session_[change.share->session_key];
    const bool newest = order_.empty() || *order_.rbegin() < change.sequence;
    const std::string_view name = change.share->row.filename.view();
    change.share->compared_length = std::min(name.find('\0'), name.size());
    const std::string_view compared(name.data(), change.share->compared_length);
    change.share->compared_ascii =
        std::none_of(compared.begin(), compared.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    MirroredShare* stored = rows_.insert(change.sequence, std::move(*change.share));
    if (stored == nullptr) {
      // Sequences are checked above and each is erased before it is stored
      // again: a row that cannot be placed is a doubt like any other.
      trusted_.store(false, std::memory_order_release);
      lock.unlock();
      distrust();
      return;
    }
    const std::string_view filename = stored->row.filename.view();
    order_.insert(change.sequence);
    // A row below a newer one (a name changed in place) would need its
    // entries inside the lists: they are all built again.
    if (!rebuild) {
      if (!newest) {
        rebuild = true;
      } else {
        insert_postings(change.sequence, filename);
      }
    }
  }
  // A session row added or removed under rows that this round did not read
  // back: they were read through a join that may no longer hold.
  if (!changed_sessions.empty()) {
    for (std::int64_t key : changed_sessions) {
      auto rows = rows_per_session_.find(key);
      if (rows == rows_per_session_.end()) continue;
      auto read = refreshed.find(key);
      if (read == refreshed.end() || read->second != rows->second) {
        // No reader may see this round's rows once they are in doubt.
        trusted_.store(false, std::memory_order_release);
        lock.unlock();
        distrust();
        return;
      }
    }
  }
  if (rows_.empty()) {
    // The last row has left: the table of lists goes with it, as on a
    // server whose clients never shared.
    release_postings();
  } else if (rebuild || stale_entries_ > live_entries_ + kStaleSlack) {
    rebuild_postings();
  }
}

const MirroredShare* ShareNameMirror::View::find(std::uint64_t sequence) const {
  return mirror_.rows_.find(sequence);
}

std::span<const std::uint32_t> ShareNameMirror::View::posting(std::uint32_t trigram) const {
  if (trigram >= mirror_.postings_.size()) return {};
  return mirror_.postings_[trigram].entries();
}

std::uint64_t ShareNameMirror::View::max_sequence() const {
  return mirror_.order_.empty() ? 0 : *mirror_.order_.rbegin();
}

}  // namespace brellix::shares

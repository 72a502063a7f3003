// The published summaries: one immutable `SessionSummary` per committed
// terminal under its terminal key (the user key and the session id),
// replaced as a whole at each publication and read without the registry
// lock. The map is split into fixed shards by a keyed hash of the session
// id, so a publication copies only the shards its changes touch (plus one
// array of shard handles) instead of every summary: a login costs the same
// with 10,000 terminals online as with ten. A shard holds one handle per
// terminal, and the block behind it holds the user key beside the summary,
// so a terminal costs one block here.
// Immutable once built; share it through std::shared_ptr on any thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry/compact_text.h"
#include "registry/keyed_hash.h"
#include "runtime/counted_ref.h"
#include "registry/terminal.h"

namespace brellix::registry {

// A user key in 16 bytes (a string takes 32), in place up to 15 bytes.
using SummaryUserKey = CompactText;

// A summary with the user key it is published under; its session id is the
// other half of the terminal key. `generation` completes the terminal's
// session key, so a reader of the published map can ask the share index
// about the terminal without the registry lock. Every terminal keeps one,
// held through SummaryHandles, whose count it carries itself.
struct PublishedSummary {
  PublishedSummary(SummaryUserKey key, SessionSummary published, std::uint64_t key_generation)
      : user_key(std::move(key)), summary(std::move(published)), generation(key_generation) {}

  SummaryUserKey user_key;
  // The count takes the summary's tail padding.
  [[no_unique_address]] SessionSummary summary;
  mutable std::atomic<std::uint32_t> references{0};
  std::uint64_t generation = 0;
};
// With the count beside it rather than in a block of its own, in the
// summary's tail, and the key, nick and client text in 16 bytes each, a
// summary is one block of at most 104 bytes (112 with the allocator's
// header).
static_assert(sizeof(PublishedSummary) <= 13 * sizeof(void*), "the published summary outgrew its block class");

// A reference to an immutable published summary: the map's shards and the
// changes hold these, one word each, where a shared pointer would cost every
// terminal a second word in its shard and 16 bytes beside its summary.
using SummaryHandle = runtime::CountedRef<const PublishedSummary>;

struct SummaryUpsert {
  SummaryHandle published;
};
struct SummaryRemove {
  std::string user_key;
  SessionId session_id;
};
using SummaryChange = std::variant<SummaryUpsert, SummaryRemove>;

// One shard of the published map: the handles of its terminals, sorted by
// user key, then id, in one block with its count and size (a vector behind
// a shared pointer took two blocks and two words per holder). Made and
// filled by a publication, immutable once published.
class alignas(8) SummaryShard {
 public:
  // A counted reference to a shard; the last one frees its block.
  using Ref = runtime::CountedRef<SummaryShard>;

  // A shard holding the handles of `from` (none when null), with room for
  // `room` more.
  static Ref copy_of(const SummaryShard* from, std::size_t room);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }
  const SummaryHandle* begin() const { return slots(); }
  const SummaryHandle* end() const { return slots() + size_; }
  SummaryHandle* begin() { return slots(); }
  SummaryHandle* end() { return slots() + size_; }

  // A publication's changes to the shard it made, before it publishes it.
  // Insert needs a free slot.
  void insert(const SummaryHandle* at, SummaryHandle handle);
  void erase(const SummaryHandle* at);

  SummaryShard(const SummaryShard&) = delete;
  SummaryShard& operator=(const SummaryShard&) = delete;

  // Only a reference's count touches this.
  mutable std::atomic<std::uint32_t> references{0};

 private:
  friend Ref;
  explicit SummaryShard(std::uint32_t capacity) : capacity_(capacity) {}
  // The handles go with the shard, and its block with them (the last
  // reference deletes it).
  ~SummaryShard();
  static void operator delete(void* block) { ::operator delete(block); }
  static std::size_t block_bytes(std::size_t capacity) { return sizeof(SummaryShard) + capacity * sizeof(SummaryHandle); }
  SummaryHandle* slots() { return reinterpret_cast<SummaryHandle*>(this + 1); }
  const SummaryHandle* slots() const { return reinterpret_cast<const SummaryHandle*>(this + 1); }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};
static_assert(sizeof(SummaryShard) % alignof(SummaryHandle) == 0, "the handles follow the shard's header");

class PublishedSummaries {
 public:
  static constexpr std::size_t kGroups = 32;
  static constexpr std::size_t kShardsPerGroup = 32;
  static constexpr std::size_t kShards = kGroups * kShardsPerGroup;
  using Shard = SummaryShard;
  // A group of shards, shared by the maps that did not change it; one word
  // per shard and per holder.
  struct Group {
    Group() = default;
    Group(const Group& other) : shards(other.shards) {}
    std::array<SummaryShard::Ref, kShardsPerGroup> shards{};
    mutable std::atomic<std::uint32_t> references{0};
  };
  using GroupRef = runtime::CountedRef<Group>;

  PublishedSummaries();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Every summary with its user key, in no defined order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& group : groups_) {
      if (!group) continue;
      for (const auto& shard : group->shards) {
        if (!shard) continue;
        for (const auto& published : *shard) fn(std::string_view(published->user_key), published->summary);
      }
    }
  }

  // Every published summary whole (user key, summary, generation), in no
  // defined order.
  template <typename Fn>
  void for_each_published(Fn&& fn) const {
    for (const auto& group : groups_) {
      if (!group) continue;
      for (const auto& shard : group->shards) {
        if (!shard) continue;
        for (const auto& published : *shard) fn(*published);
      }
    }
  }

  // A new map with the changes applied in order (Upsert inserts or
  // replaces, Remove deletes when present); untouched shards are shared.
  std::shared_ptr<const PublishedSummaries> with_changes(std::vector<SummaryChange> changes) const;
  // The same over `base`, but `base` itself when no change alters it (every
  // removal names a terminal that is not there), so that nothing is copied.
  // The changes are used up (moved from); the list keeps its room for the
  // caller to reuse.
  static std::shared_ptr<const PublishedSummaries> changed(std::shared_ptr<const PublishedSummaries> base,
                                                           std::vector<SummaryChange>& changes);

 private:
  // The changed map, or null when no change alters this one.
  std::shared_ptr<PublishedSummaries> apply_changes(std::vector<SummaryChange>& changes) const;
  std::size_t shard_of(const SessionId& session_id) const { return hash_(session_id) % kShards; }

  KeyedHash hash_;
  std::array<GroupRef, kGroups> groups_{};
  std::size_t size_ = 0;
};

}  // namespace brellix::registry

#include "registry/published_summaries.h"

#include <algorithm>
#include <array>
#include <new>

namespace brellix::registry {
namespace {

// The first entry of `shard` not ordered before the terminal key.
template <typename ShardRef>
auto lower(ShardRef& shard, std::string_view user_key, const SessionId& session_id) {
  return std::lower_bound(shard.begin(), shard.end(), std::pair(user_key, &session_id),
                          [](const SummaryHandle& entry,
                             const std::pair<std::string_view, const SessionId*>& key) {
                            if (const int order = std::string_view(entry->user_key).compare(key.first); order != 0) {
                              return order < 0;
                            }
                            return entry->summary.session_id < *key.second;
                          });
}

bool same_terminal(const PublishedSummary& entry, std::string_view user_key, const SessionId& session_id) {
  return entry.user_key == user_key && entry.summary.session_id == session_id;
}

// The groups or shards one publication has copied, by index; the new map
// holds them. A login or a logout touches one shard, so the first few are
// kept in place and only a larger batch of changes takes a block for the
// rest.
template <typename T>
class CopiedList {
 public:
  T* find(std::size_t index) {
    for (std::size_t at = 0; at < inline_count_; ++at) {
      if (inline_[at].first == index) return inline_[at].second;
    }
    for (auto& [copied, part] : spilled_) {
      if (copied == index) return part;
    }
    return nullptr;
  }
  T& add(std::size_t index, T* part) {
    if (inline_count_ < kInline) {
      inline_[inline_count_++] = {index, part};
    } else {
      spilled_.emplace_back(index, part);
    }
    return *part;
  }
  void replace(std::size_t index, T* part) {
    for (std::size_t at = 0; at < inline_count_; ++at) {
      if (inline_[at].first == index) inline_[at].second = part;
    }
    for (auto& [copied, held] : spilled_) {
      if (copied == index) held = part;
    }
  }
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (std::size_t at = 0; at < inline_count_; ++at) fn(inline_[at].first, *inline_[at].second);
    for (auto& [copied, part] : spilled_) fn(copied, *part);
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::pair<std::size_t, T*>, kInline> inline_{};
  std::size_t inline_count_ = 0;
  std::vector<std::pair<std::size_t, T*>> spilled_;
};

}  // namespace

SummaryShard::Ref SummaryShard::copy_of(const SummaryShard* from, std::size_t room) {
  const std::size_t held = from ? from->size_ : 0;
  const std::size_t capacity = held + room;
  void* block = ::operator new(block_bytes(capacity));
  auto shard = Ref::adopt(new (block) SummaryShard(static_cast<std::uint32_t>(capacity)));
  if (from != nullptr) {
    SummaryHandle* to = shard->slots();
    for (const SummaryHandle& handle : *from) new (to++) SummaryHandle(handle);
    shard->size_ = static_cast<std::uint32_t>(held);
  }
  return shard;
}

void SummaryShard::insert(const SummaryHandle* at, SummaryHandle handle) {
  SummaryHandle* const first = slots();
  const std::size_t offset = static_cast<std::size_t>(at - first);
  // The last handle moves into the free slot, the others along by one.
  if (offset == size_) {
    new (first + size_) SummaryHandle(std::move(handle));
  } else {
    new (first + size_) SummaryHandle(std::move(first[size_ - 1]));
    std::move_backward(first + offset, first + size_ - 1, first + size_);
    first[offset] = std::move(handle);
  }
  ++size_;
}

void SummaryShard::erase(const SummaryHandle* at) {
  SummaryHandle* const first = slots();
  const std::size_t offset = static_cast<std::size_t>(at - first);
  std::move(first + offset + 1, first + size_, first + offset);
  first[size_ - 1].~SummaryHandle();
  --size_;
}

SummaryShard::~SummaryShard() {
  for (SummaryHandle& handle : *this) handle.~SummaryHandle();
}

PublishedSummaries::PublishedSummaries() = default;

std::shared_ptr<const PublishedSummaries> PublishedSummaries::with_changes(std::vector<SummaryChange> changes) const {
  if (auto next = apply_changes(changes)) return next;
  return std::make_shared<PublishedSummaries>(*this);
}

std::shared_ptr<const PublishedSummaries> PublishedSummaries::changed(std::shared_ptr<const PublishedSummaries> base,
                                                                      std::vector<SummaryChange>& changes) {
  if (auto next = base->apply_changes(changes)) return next;
  return base;
}

std::shared_ptr<PublishedSummaries> PublishedSummaries::apply_changes(std::vector<SummaryChange>& changes) const {
  // Made at the first change that alters the map: a removal of a terminal
  // whose summary is already gone (a session's end withdraws it, then
  // detaches it) copies nothing.
  std::shared_ptr<PublishedSummaries> next;
  // Groups and shards copied in this pass, by index; each is copied at most
  // once. A publication changes a few terminals, so a short list serves.
  CopiedList<Group> copied_groups;
  CopiedList<Shard> copied_shards;
  auto writable_group = [&](std::size_t g) -> Group& {
    if (!next) next = std::make_shared<PublishedSummaries>(*this);
    if (auto* copied = copied_groups.find(g)) return *copied;
    auto group = groups_[g] ? GroupRef::make(*groups_[g]) : GroupRef::make();
    Group* made = group.get();
    next->groups_[g] = std::move(group);
    return copied_groups.add(g, made);
  };
  auto writable_shard = [&](std::size_t s) -> Shard& {
    if (auto* copied = copied_shards.find(s)) return *copied;
    Group& group = writable_group(s / kShardsPerGroup);
    auto& slot = group.shards[s % kShardsPerGroup];
    // Room for one more handle from the start: a login inserts one.
    auto shard = SummaryShard::copy_of(slot.get(), 1);
    Shard* made = shard.get();
    slot = std::move(shard);
    return copied_shards.add(s, made);
  };
  // This pass's copy of a shard made again with room for more handles: a
  // batch that inserts into one shard more than once.
  auto grown_shard = [&](std::size_t s) -> Shard& {
    auto& slot = copied_groups.find(s / kShardsPerGroup)->shards[s % kShardsPerGroup];
    auto shard = SummaryShard::copy_of(slot.get(), slot->size() + 1);
    Shard* made = shard.get();
    slot = std::move(shard);
    copied_shards.replace(s, made);
    return *made;
  };
  // The shard as this pass sees it: its copy once made, else the published one.
  auto current_shard = [&](std::size_t s) -> const Shard* {
    if (auto* copied = copied_shards.find(s)) return copied;
    const auto& group = next ? next->groups_[s / kShardsPerGroup] : groups_[s / kShardsPerGroup];
    return group ? group->shards[s % kShardsPerGroup].get() : nullptr;
  };
  for (auto& change : changes) {
    if (auto* upsert = std::get_if<SummaryUpsert>(&change)) {
      if (!upsert->published) continue;
      const std::string_view user_key = upsert->published->user_key;
      const SessionId id = upsert->published->summary.session_id;
      Shard& shard = writable_shard(shard_of(id));
      auto* it = lower(shard, user_key, id);
      if (it != shard.end() && same_terminal(**it, user_key, id)) {
        *it = std::move(upsert->published);
      } else {
        const auto offset = it - shard.begin();
        Shard& room = shard.full() ? grown_shard(shard_of(id)) : shard;
        room.insert(room.begin() + offset, std::move(upsert->published));
        ++next->size_;
      }
    } else {
      const auto& remove = std::get<SummaryRemove>(change);
      const std::size_t s = shard_of(remove.session_id);
      const Shard* seen = current_shard(s);
      if (!seen) continue;
      auto found = lower(*seen, remove.user_key, remove.session_id);
      if (found == seen->end() || !same_terminal(**found, remove.user_key, remove.session_id)) continue;
      const auto offset = found - seen->begin();
      Shard& shard = writable_shard(s);
      shard.erase(shard.begin() + offset);
      --next->size_;
    }
  }
  // A shard or group this pass emptied is dropped rather than published
  // empty: the copies a burst of logouts leaves would otherwise stay, a few
  // small blocks among the pages the burst's sessions freed, and keep those
  // pages resident.
  copied_shards.for_each([&](std::size_t s, const Shard& shard) {
    // The shard's last reference is the group's slot: nothing reads it after.
    if (shard.empty()) copied_groups.find(s / kShardsPerGroup)->shards[s % kShardsPerGroup] = nullptr;
  });
  copied_groups.for_each([&](std::size_t g, const Group& group) {
    if (std::all_of(group.shards.begin(), group.shards.end(), [](const auto& shard) { return shard == nullptr; })) {
      next->groups_[g] = nullptr;
    }
  });
  return next;
}

}  // namespace brellix::registry

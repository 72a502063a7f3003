#include "registry/published_summaries.h"

#include <algorithm>
#include <array>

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

// The groups or shards one publication has copied, by index. A login or a
// logout touches one shard, so the first few are kept in place and only a
// larger batch of changes takes a block for the rest.
template <typename T>
class CopiedList {
 public:
  std::shared_ptr<T>* find(std::size_t index) {
    for (std::size_t at = 0; at < inline_count_; ++at) {
      if (inline_[at].first == index) return &inline_[at].second;
    }
    for (auto& [copied, part] : spilled_) {
      if (copied == index) return &part;
    }
    return nullptr;
  }
  T& add(std::size_t index, std::shared_ptr<T> part) {
    if (inline_count_ < kInline) {
      inline_[inline_count_] = {index, std::move(part)};
      return *inline_[inline_count_++].second;
    }
    return *spilled_.emplace_back(index, std::move(part)).second;
  }
  template <typename Fn>
  void for_each(Fn&& fn) {
    for (std::size_t at = 0; at < inline_count_; ++at) fn(inline_[at].first, *inline_[at].second);
    for (auto& [copied, part] : spilled_) fn(copied, *part);
  }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<std::pair<std::size_t, std::shared_ptr<T>>, kInline> inline_{};
  std::size_t inline_count_ = 0;
  std::vector<std::pair<std::size_t, std::shared_ptr<T>>> spilled_;
};

}  // namespace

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
    if (auto* copied = copied_groups.find(g)) return **copied;
    auto group = groups_[g] ? std::make_shared<Group>(*groups_[g]) : std::make_shared<Group>();
    next->groups_[g] = group;
    return copied_groups.add(g, std::move(group));
  };
  auto writable_shard = [&](std::size_t s) -> Shard& {
    if (auto* copied = copied_shards.find(s)) return **copied;
    Group& group = writable_group(s / kShardsPerGroup);
    auto& slot = group[s % kShardsPerGroup];
    // Room for one more handle from the start: a copy made to the old size
    // would be grown again by the insert a login makes, leaving the shard
    // with up to twice the handles it holds for as long as it is published.
    auto shard = std::make_shared<Shard>();
    shard->reserve((slot ? slot->size() : 0) + 1);
    if (slot) shard->assign(slot->begin(), slot->end());
    slot = shard;
    return copied_shards.add(s, std::move(shard));
  };
  // The shard as this pass sees it: its copy once made, else the published one.
  auto current_shard = [&](std::size_t s) -> const Shard* {
    if (auto* copied = copied_shards.find(s)) return copied->get();
    const auto& group = next ? next->groups_[s / kShardsPerGroup] : groups_[s / kShardsPerGroup];
    return group ? (*group)[s % kShardsPerGroup].get() : nullptr;
  };
  for (auto& change : changes) {
    if (auto* upsert = std::get_if<SummaryUpsert>(&change)) {
      if (!upsert->published) continue;
      const std::string_view user_key = upsert->published->user_key;
      const SessionId id = upsert->published->summary.session_id;
      Shard& shard = writable_shard(shard_of(id));
      auto it = lower(shard, user_key, id);
      if (it != shard.end() && same_terminal(**it, user_key, id)) {
        *it = std::move(upsert->published);
      } else {
        shard.insert(it, std::move(upsert->published));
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
    if (shard.empty()) (**copied_groups.find(s / kShardsPerGroup))[s % kShardsPerGroup] = nullptr;
  });
  copied_groups.for_each([&](std::size_t g, const Group& group) {
    if (std::all_of(group.begin(), group.end(), [](const auto& shard) { return shard == nullptr; })) {
      next->groups_[g] = nullptr;
    }
  });
  return next;
}

}  // namespace brellix::registry

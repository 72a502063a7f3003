#include "registry/published_summaries.h"

#include <algorithm>

namespace brellix::registry {
namespace {

// The first entry of `shard` not ordered before the terminal key.
template <typename ShardRef>
auto lower(ShardRef& shard, std::string_view user_key, const SessionId& session_id) {
  return std::lower_bound(shard.begin(), shard.end(), std::pair(user_key, &session_id),
                          [](const std::shared_ptr<const PublishedSummary>& entry,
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

}  // namespace

PublishedSummaries::PublishedSummaries() = default;

std::shared_ptr<const PublishedSummaries> PublishedSummaries::with_changes(std::vector<SummaryChange> changes) const {
  auto next = std::make_shared<PublishedSummaries>(*this);
  // Groups and shards copied in this pass, by index; each is copied at most
  // once. A publication changes a few terminals, so a short list serves.
  std::vector<std::pair<std::size_t, std::shared_ptr<Group>>> copied_groups;
  std::vector<std::pair<std::size_t, std::shared_ptr<Shard>>> copied_shards;
  auto writable_group = [&](std::size_t g) -> Group& {
    for (auto& [index, group] : copied_groups) {
      if (index == g) return *group;
    }
    auto group = groups_[g] ? std::make_shared<Group>(*groups_[g]) : std::make_shared<Group>();
    next->groups_[g] = group;
    return *copied_groups.emplace_back(g, std::move(group)).second;
  };
  auto writable_shard = [&](std::size_t s) -> Shard& {
    for (auto& [index, shard] : copied_shards) {
      if (index == s) return *shard;
    }
    Group& group = writable_group(s / kShardsPerGroup);
    auto& slot = group[s % kShardsPerGroup];
    // Room for one more handle from the start: a copy made to the old size
    // would be grown again by the insert a login makes, leaving the shard
    // with up to twice the handles it holds for as long as it is published.
    auto shard = std::make_shared<Shard>();
    shard->reserve((slot ? slot->size() : 0) + 1);
    if (slot) shard->assign(slot->begin(), slot->end());
    slot = shard;
    return *copied_shards.emplace_back(s, std::move(shard)).second;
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
      Shard& shard = writable_shard(shard_of(remove.session_id));
      auto it = lower(shard, remove.user_key, remove.session_id);
      if (it != shard.end() && same_terminal(**it, remove.user_key, remove.session_id)) {
        shard.erase(it);
        --next->size_;
      }
    }
  }
  return next;
}

}  // namespace brellix::registry

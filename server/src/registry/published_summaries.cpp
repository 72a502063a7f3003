#include "registry/published_summaries.h"

#include <algorithm>

namespace brellix::registry {
namespace {

auto lower(PublishedSummaries::Shard& shard, std::string_view key) {
  return std::lower_bound(shard.begin(), shard.end(), key,
                          [](const PublishedSummaries::Entry& entry, std::string_view k) { return entry.first < k; });
}

}  // namespace

PublishedSummaries::PublishedSummaries() = default;

std::shared_ptr<const SessionSummary> PublishedSummaries::find(std::string_view terminal_key) const {
  const std::size_t index = shard_of(terminal_key);
  const auto& group = groups_[index / kShardsPerGroup];
  if (!group) return nullptr;
  const auto& shard = (*group)[index % kShardsPerGroup];
  if (!shard) return nullptr;
  auto it = std::lower_bound(shard->begin(), shard->end(), terminal_key,
                             [](const Entry& entry, std::string_view k) { return entry.first < k; });
  if (it == shard->end() || it->first != terminal_key) return nullptr;
  return it->second;
}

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
    auto shard = slot ? std::make_shared<Shard>(*slot) : std::make_shared<Shard>();
    slot = shard;
    return *copied_shards.emplace_back(s, std::move(shard)).second;
  };
  for (auto& change : changes) {
    const std::string& key =
        std::visit([](const auto& c) -> const std::string& { return c.terminal_key; }, change);
    Shard* shard = &writable_shard(shard_of(key));
    auto it = lower(*shard, key);
    const bool present = it != shard->end() && it->first == key;
    if (auto* upsert = std::get_if<SummaryUpsert>(&change)) {
      if (present) {
        it->second = std::move(upsert->summary);
      } else {
        shard->emplace(it, std::move(upsert->terminal_key), std::move(upsert->summary));
        ++next->size_;
      }
    } else if (present) {
      shard->erase(it);
      --next->size_;
    }
  }
  return next;
}

}  // namespace brellix::registry

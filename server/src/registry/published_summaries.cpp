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
  const auto& shard = shards_[shard_of(terminal_key)];
  if (!shard) return nullptr;
  auto it = std::lower_bound(shard->begin(), shard->end(), terminal_key,
                             [](const Entry& entry, std::string_view k) { return entry.first < k; });
  if (it == shard->end() || it->first != terminal_key) return nullptr;
  return it->second;
}

std::shared_ptr<const PublishedSummaries> PublishedSummaries::with_changes(std::vector<SummaryChange> changes) const {
  auto next = std::make_shared<PublishedSummaries>(*this);
  // Shards copied in this pass, by index; each is copied at most once.
  std::array<std::shared_ptr<Shard>, kShards> copied{};
  for (auto& change : changes) {
    const std::string& key =
        std::visit([](const auto& c) -> const std::string& { return c.terminal_key; }, change);
    std::size_t index = shard_of(key);
    auto& shard = copied[index];
    if (!shard) {
      shard = shards_[index] ? std::make_shared<Shard>(*shards_[index]) : std::make_shared<Shard>();
      next->shards_[index] = shard;
    }
    auto it = lower(*shard, key);
    bool present = it != shard->end() && it->first == key;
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

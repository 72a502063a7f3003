// The published summaries: one immutable `SessionSummary` per committed
// terminal under its terminal key text, replaced as a whole at each
// publication and read without the registry lock. The map is split into
// fixed shards by a keyed hash of the key, so a publication copies only
// the shards its changes touch (plus one array of shard handles) instead of
// every summary: a login costs the same with 10,000 terminals online as
// with ten.
// Immutable once built; share it through std::shared_ptr on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "registry/keyed_hash.h"
#include "registry/terminal.h"

namespace brellix::registry {

struct SummaryUpsert {
  std::string terminal_key;
  std::shared_ptr<const SessionSummary> summary;
};
struct SummaryRemove {
  std::string terminal_key;
};
using SummaryChange = std::variant<SummaryUpsert, SummaryRemove>;

class PublishedSummaries {
 public:
  static constexpr std::size_t kGroups = 32;
  static constexpr std::size_t kShardsPerGroup = 32;
  static constexpr std::size_t kShards = kGroups * kShardsPerGroup;
  using Entry = std::pair<std::string, std::shared_ptr<const SessionSummary>>;
  using Shard = std::vector<Entry>;  // sorted by key
  using Group = std::array<std::shared_ptr<const Shard>, kShardsPerGroup>;

  PublishedSummaries();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::shared_ptr<const SessionSummary> find(std::string_view terminal_key) const;
  bool contains(std::string_view terminal_key) const { return find(terminal_key) != nullptr; }

  // Every summary, in no defined order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& group : groups_) {
      if (!group) continue;
      for (const auto& shard : *group) {
        if (!shard) continue;
        for (const auto& [key, summary] : *shard) fn(key, *summary);
      }
    }
  }

  // A new map with the changes applied in order (Upsert inserts or
  // replaces, Remove deletes when present); untouched shards are shared.
  std::shared_ptr<const PublishedSummaries> with_changes(std::vector<SummaryChange> changes) const;

 private:
  std::size_t shard_of(std::string_view key) const { return hash_(key) % kShards; }

  KeyedHash hash_;
  std::array<std::shared_ptr<const Group>, kGroups> groups_{};
  std::size_t size_ = 0;
};

}  // namespace brellix::registry

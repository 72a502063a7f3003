#include "registry/share_counts.h"

#include <algorithm>

#include "registry/registry_impl.h"
#include "registry/share_index.h"

namespace brellix::registry {
namespace {

std::vector<SessionKey> group_of(GuardedState& state, const SessionKey& key) {
  const auto* indexed = state.session_index.find(key.session_id);
  if (indexed != nullptr) {
    std::vector<SessionKey> group;
    bool member = false;
    for (const auto& entry : indexed->second) {
      if (!entry.committed()) continue;
      group.push_back(entry.state->key_copy);
      member |= entry.state->key_copy == key;
    }
    if (member) return group;
  }
  return {key};
}

}  // namespace

std::vector<SessionKey> share_keys_of_user(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return {key};
  return group_of(**locked, key);
}

std::optional<ShareCountMap> read_share_counts(SessionRegistry& registry, const std::vector<SessionKey>& keys) {
  auto index = registry.share_index();
  if (!index) return std::nullopt;
  if (keys.empty()) return ShareCountMap(0, KeyedHash());
  std::vector<std::vector<SessionKey>> groups;
  groups.reserve(keys.size());
  {
    auto locked = registry.impl().state.lock();
    for (const auto& key : keys) groups.push_back(locked ? group_of(**locked, key) : std::vector<SessionKey>{key});
  }
  std::vector<SessionKey> wanted;
  for (const auto& group : groups) wanted.insert(wanted.end(), group.begin(), group.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto answer = index->read_share_counts_of_keys(wanted);
  if (!answer) return std::nullopt;
  ShareCountMap counts(answer->size(), KeyedHash());
  for (const auto& [key, count] : *answer) counts[key] = count;
  ShareCountMap totals(keys.size(), KeyedHash());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t total = 0;
    for (const auto& member : groups[i]) {
      if (auto it = counts.find(member); it != counts.end()) total += it->second;
    }
    totals[keys[i]] = total;
  }
  return totals;
}

std::optional<std::uint64_t> session_share_count(SessionRegistry& registry, const SessionKey& key) {
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return std::nullopt;
    auto* entry = find_terminal_by_key(**locked, key);
    if (!entry || !entry->committed()) return std::nullopt;
  }
  auto counts = read_share_counts(registry, {key});
  if (!counts) return 0;
  auto it = counts->find(key);
  return it == counts->end() ? 0 : it->second;
}

RegistryResult<std::optional<SessionSnapshot>> pick_transfer_terminal(SessionRegistry& registry,
                                                                      std::string_view name_key,
                                                                      std::string_view file_name,
                                                                      bool prefer_port_zero) {
  std::vector<SessionSnapshot> candidates;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return std::unexpected(SessionRegistryError::LockPoisoned);
    auto* list = terminals_of_name(**locked, name_key);
    if (!list) return std::optional<SessionSnapshot>();
    for (const auto& entry : *list) {
      if (entry.committed() && !entry.closing) candidates.push_back(*entry.state);
    }
  }
  if (candidates.size() < 2) return registry.snapshot_session_by_name(name_key);
  std::vector<SessionKey> holders;
  if (auto index = registry.share_index()) {
    if (auto answer = index->read_share_holders(name_key, file_name)) holders = std::move(*answer);
  }
  std::vector<const SessionSnapshot*> preferred;
  for (const auto& candidate : candidates) {
    if (std::find(holders.begin(), holders.end(), candidate.key_copy) != holders.end()) preferred.push_back(&candidate);
  }
  if (preferred.empty()) {
    for (const auto& candidate : candidates) preferred.push_back(&candidate);
  }
  auto chosen = std::find_if(preferred.begin(), preferred.end(), [prefer_port_zero](const SessionSnapshot* s) {
    return (s->identity().data_port == 0) == prefer_port_zero;
  });
  return std::optional<SessionSnapshot>(chosen != preferred.end() ? **chosen : *preferred.front());
}

}  // namespace brellix::registry

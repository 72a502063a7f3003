#include "registry/terminal_preferences.h"

#include <algorithm>

#include "protocol/user_mode.h"
#include "registry/registry_impl.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

TerminalEntry* live_terminal(GuardedState& state, const SessionKey& key) {
  auto* entry = find_terminal_by_key(state, key);
  return entry && entry->committed() && !entry->closing ? entry : nullptr;
}

void unwatch(GuardedState& state, std::string_view watched_key, const SessionKey& watcher) {
  auto it = state.hotlist_watchers.find(watched_key);
  if (it == state.hotlist_watchers.end()) return;
  std::erase(it->second, watcher);
  if (it->second.empty()) state.hotlist_watchers.erase(it);
}

}  // namespace

void forget_hotlist_watches(GuardedState& state, const TerminalEntry& entry) {
  for (const auto& element : entry.hotlist()) unwatch(state, element.name_key, entry.key());
}

RegistryResult<std::optional<LevelAndMode>> read_terminal_level_and_mode(SessionRegistry& registry,
                                                                         const SessionKey& target) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return std::optional<LevelAndMode>();
  return std::optional<LevelAndMode>(LevelAndMode{entry->state->identity().user_mode, entry->state->identity().level});
}

RegistryResult<UserModeOutcome> apply_terminal_user_mode(SessionRegistry& registry, const SessionKey& target,
                                                         std::string_view tokens) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return user_mode_outcome::NotFound{};
  auto& state = *entry->state;
  auto& identity = state.identity();
  std::uint64_t mode =
      protocol::apply_user_mode_tokens(identity.user_mode, tokens, identity.level >= kLevelModerator);
  if (mode == identity.user_mode) return user_mode_outcome::Unchanged{};
  identity.user_mode = mode;
  refresh_mode_copies(identity);
  state.mode_whois = (mode & kModeWhois) != 0;
  ++(*locked)->current_version;
  return user_mode_outcome::Changed{identity.nick.str(), mode, identity.account_id, identity.mode_wallop};
}

RegistryResult<HotlistAdd> add_hotlist_entry(SessionRegistry& registry, const SessionKey& target, std::string key,
                                             std::string name, std::uint16_t limit) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return HotlistAdd::NotFound;
  auto& hotlist = entry->rare_parts().hotlist;
  if (std::any_of(hotlist.begin(), hotlist.end(), [&](const HotlistEntry& e) { return e.name_key == key; })) {
    return HotlistAdd::AlreadyListed;
  }
  if (limit != 0 && entry->state->identity().level < kLevelModerator && hotlist.size() >= limit) {
    return HotlistAdd::HotlistFull;
  }
  (*locked)->hotlist_watchers[key].push_back(entry->key());
  hotlist.push_back(HotlistEntry{std::move(key), std::move(name)});
  return HotlistAdd::Added;
}

RegistryResult<HotlistRemove> remove_hotlist_entry(SessionRegistry& registry, const SessionKey& target,
                                                   std::string_view key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return HotlistRemove::NotFound;
  if (!entry->rare) return HotlistRemove::NotListed;
  auto& hotlist = entry->rare->hotlist;
  auto it = std::find_if(hotlist.begin(), hotlist.end(), [&](const HotlistEntry& e) { return e.name_key == key; });
  if (it == hotlist.end()) return HotlistRemove::NotListed;
  unwatch(**locked, it->name_key, entry->key());
  hotlist.erase(it);
  return HotlistRemove::Removed;
}

RegistryResult<void> record_terminal_connection_ports(SessionRegistry& registry, const SessionKey& target,
                                                      std::uint16_t remote_port, std::uint16_t local_port,
                                                      bool whois) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return std::unexpected(SessionRegistryError::ReservationNotFound);
  entry->state->remote_port = remote_port;
  entry->state->local_port = local_port;
  entry->state->mode_whois = whois;
  return {};
}

RegistryResult<bool> user_hotlist_contains(SessionRegistry& registry, std::string_view name_key,
                                           std::string_view watched_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* list = terminals_of_name(**locked, name_key);
  if (!list) return false;
  for (const auto& entry : *list) {
    if (!entry.committed() || entry.closing) continue;
    for (const auto& element : entry.hotlist()) {
      if (element.name_key == watched_key) return true;
    }
  }
  return false;
}

RegistryResult<std::vector<HotlistWatcher>> collect_hotlist_watchers(SessionRegistry& registry,
                                                                     std::string_view watched_key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto& state = **locked;
  std::vector<HotlistWatcher> out;
  auto watchers = state.hotlist_watchers.find(watched_key);
  if (watchers == state.hotlist_watchers.end()) return out;
  for (const auto& key : watchers->second) {
    // A user's own terminals never watch the user's own name.
    const auto* name = state.session_index.find(key.session_id);
    if (name == nullptr || name->first == watched_key) continue;
    auto* entry = find_terminal_by_key(state, key);
    if (!entry || !entry->committed() || entry->closing) continue;
    auto hotlist = entry->hotlist();
    auto element = std::find_if(hotlist.begin(), hotlist.end(),
                                [&](const HotlistEntry& e) { return e.name_key == watched_key; });
    if (element == hotlist.end()) continue;
    const auto& identity = entry->state->identity();
    out.push_back(
        HotlistWatcher{identity.level, identity.nick.str(), element->given_name, entry->key(), identity.encoding});
  }
  return out;
}

// ---- ignore lists ----

namespace {

// Applies `change` to a private copy of the terminal's list and installs it;
// holders of the old list keep it as it was.
template <typename Change>
auto change_ignore_list(SessionRegistry& registry, const SessionKey& target, Change change)
    -> RegistryResult<decltype(change(std::declval<std::vector<std::string>&>()))> {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return std::unexpected(SessionRegistryError::ReservationNotFound);
  auto& shared = entry->state->ignore_list;
  auto copy = shared ? std::vector<std::string>(*shared) : std::vector<std::string>();
  auto answer = change(copy);
  shared = shared.with_names(std::move(copy));
  return answer;
}

}  // namespace

RegistryResult<IgnoreOutcome> add_ignored_name(SessionRegistry& registry, const SessionKey& target,
                                               std::string name_key, std::optional<std::uint64_t> limit) {
  return change_ignore_list(registry, target, [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), name_key) != list.end()) return IgnoreOutcome::AlreadyIgnored;
    if (limit && list.size() >= *limit) return IgnoreOutcome::LimitReached;
    list.insert(list.begin(), std::move(name_key));
    return IgnoreOutcome::Added;
  });
}

RegistryResult<IgnoreOutcome> remove_ignored_name(SessionRegistry& registry, const SessionKey& target,
                                                  std::string_view name_key) {
  return change_ignore_list(registry, target, [&](std::vector<std::string>& list) {
    auto it = std::find(list.begin(), list.end(), name_key);
    if (it == list.end()) return IgnoreOutcome::NotIgnored;
    list.erase(it);
    return IgnoreOutcome::Removed;
  });
}

RegistryResult<std::uint64_t> clear_ignore_list(SessionRegistry& registry, const SessionKey& target) {
  return change_ignore_list(registry, target, [](std::vector<std::string>& list) {
    std::uint64_t removed = list.size();
    list.clear();
    return removed;
  });
}

RegistryResult<IgnoreList> ignore_list_of_session(SessionRegistry& registry, const SessionKey& target) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  auto* entry = live_terminal(**locked, target);
  if (!entry) return std::unexpected(SessionRegistryError::ReservationNotFound);
  if (entry->state->ignore_list) return entry->state->ignore_list;
  // A terminal that never changed its list has none; one empty list serves
  // every such answer.
  static const IgnoreList kNone = IgnoreList::of({});
  return kNone;
}

RegistryResult<bool> user_ignores_name(SessionRegistry& registry, std::string_view a_name_key,
                                       std::string_view b_name) {
  std::string b_key = name_key(b_name);
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  return any_terminal_ignores(**locked, a_name_key, b_key);
}

}  // namespace brellix::registry

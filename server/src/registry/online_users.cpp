#include "registry/online_users.h"

#include <algorithm>
#include <array>

#include "registry/registry_impl.h"
#include "registry/share_counts.h"
#include "registry/share_index.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

OnlineUserRecord record_of(const TerminalState& terminal) {
  const auto& id = terminal.identity();
  return OnlineUserRecord{id.level, id.nick.str(), id.client_info.str(), 0, terminal.login_time,
                          id.cloaked, id.link_speed};
}

// Replaces recorded counts by the index's totals when it answers.
template <typename Item, typename KeyOf, typename CountOf>
void complete_share_counts(SessionRegistry& registry, std::vector<Item>& items, KeyOf key_of, CountOf count_of) {
  std::vector<SessionKey> keys;
  keys.reserve(items.size());
  for (const auto& item : items) keys.push_back(key_of(item));
  auto counts = read_share_counts(registry, keys);
  if (!counts) return;
  for (auto& item : items) {
    auto it = counts->find(key_of(item));
    count_of(item) = it == counts->end() ? 0 : it->second;
  }
}

}  // namespace

RegistryResult<std::vector<OnlineUserRecord>> snapshot_online_users(SessionRegistry& registry) {
  std::vector<std::pair<SessionKey, OnlineUserRecord>> keyed;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    for (const auto& [name, list] : (*locked)->name_index) {
      auto* standing = preferred_terminal_of_name(**locked, name);
      if (standing && standing->committed()) keyed.emplace_back(standing->state->key_copy, record_of(*standing->state));
    }
  }
  complete_share_counts(
      registry, keyed, [](const auto& item) { return item.first; },
      [](auto& item) -> std::uint64_t& { return item.second.share_count; });
  std::vector<OnlineUserRecord> out;
  out.reserve(keyed.size());
  for (auto& [key, record] : keyed) out.push_back(std::move(record));
  std::sort(out.begin(), out.end(), [](const OnlineUserRecord& a, const OnlineUserRecord& b) { return a.nick < b.nick; });
  return out;
}

RegistryResult<std::optional<OnlineUserRecord>> snapshot_online_user(SessionRegistry& registry, std::string_view name) {
  std::string key = name_key(name);
  std::vector<std::pair<SessionKey, OnlineUserRecord>> keyed;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    auto* standing = preferred_terminal_of_name(**locked, key);
    if (!standing || !standing->committed()) return std::optional<OnlineUserRecord>();
    keyed.emplace_back(standing->state->key_copy, record_of(*standing->state));
  }
  complete_share_counts(
      registry, keyed, [](const auto& item) { return item.first; },
      [](auto& item) -> std::uint64_t& { return item.second.share_count; });
  return std::optional<OnlineUserRecord>(std::move(keyed.front().second));
}

RegistryResult<OnlineUserGroups> group_online_users(SessionRegistry& registry,
                                                    const std::optional<std::string>& pattern) {
  OnlineUserGroups groups;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    groups.published = (*locked)->published;
    groups.version = (*locked)->published_version;
  }
  // Terminal key text order without making the texts: the user key, then
  // the id's bytes (its lowercase hexadecimal text sorts the same way). The
  // sort compares the key's first 16 bytes copied into the entry, so most
  // comparisons read no summary.
  struct Entry {
    std::array<std::uint64_t, 2> prefix;
    OnlineUserGroups::Terminal terminal;
  };
  const auto prefix_of = [](std::string_view key) {
    std::array<std::uint64_t, 2> prefix{};
    for (std::size_t i = 0; i < 16 && i < key.size(); ++i) {
      prefix[i / 8] |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * (i % 8));
    }
    return prefix;
  };
  std::vector<Entry> ordered;
  ordered.reserve(groups.published->size());
  groups.published->for_each_published([&](const PublishedSummary& published) {
    ordered.push_back({prefix_of(published.user_key), {published.user_key, &published.summary, published.generation}});
  });
  std::ranges::sort(ordered, [](const Entry& a, const Entry& b) {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    if (const int order = a.terminal.user_key.compare(b.terminal.user_key); order != 0) return order < 0;
    return a.terminal.summary->session_id.bytes < b.terminal.summary->session_id.bytes;
  });
  groups.terminals.reserve(ordered.size());
  for (const auto& entry : ordered) groups.terminals.push_back(entry.terminal);

  // Each user's first terminal and the end of its terminals, for the users
  // that match. Keys whose copied prefixes differ are different users, so
  // only a shared prefix compares the whole keys.
  const auto& terminals = groups.terminals;
  std::optional<WildcardPattern> matcher;
  if (pattern) matcher.emplace(*pattern);
  const auto same_user = [&](std::size_t a, std::size_t b) {
    return ordered[a].prefix == ordered[b].prefix && terminals[a].user_key == terminals[b].user_key;
  };
  for (std::size_t i = 0; i < terminals.size();) {
    std::size_t end = i + 1;
    while (end < terminals.size() && same_user(end, i)) ++end;
    if (!matcher || matcher->matches(terminals[i].summary->nick)) {
      groups.heads.push_back(i);
      groups.ends.push_back(end);
    }
    i = end;
  }
  return groups;
}

RegistryResult<OnlineUserGroupPage> take_online_users(SessionRegistry& registry, const OnlineUserGroups& groups,
                                                      std::span<const std::size_t> heads) {
  OnlineUserGroupPage page;
  page.muzzled = NameMap<bool>(0, KeyedHash());
  page.version = groups.version;
  page.total = groups.heads.size();
  const auto& terminals = groups.terminals;
  std::vector<std::string_view> names;
  names.reserve(heads.size());
  for (const std::size_t start : heads) {
    names.push_back(terminals[start].user_key);
    for (std::size_t i = start; i < terminals.size() && terminals[i].user_key == terminals[start].user_key; ++i) {
      page.rows.push_back(*terminals[i].summary);
    }
  }
  page.share_counts.assign(page.rows.size(), 0);
  const bool counted = registry.share_index() && !page.rows.empty();
  std::vector<std::optional<SessionKey>> keys(counted ? page.rows.size() : 0);
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    for (const auto name : names) {
      auto* standing = preferred_terminal_of_name(**locked, name);
      if (standing && standing->committed()) page.muzzled.emplace(name, standing->state->identity().muzzled);
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto* entry = find_terminal_by_id(**locked, page.rows[i].session_id);
      if (entry && entry->committed()) keys[i] = entry->state->key_copy;
    }
  }
  if (counted) {
    std::vector<SessionKey> found;
    for (const auto& key : keys) {
      if (key) found.push_back(*key);
    }
    if (auto counts = read_share_counts(registry, found)) {
      for (std::size_t i = 0; i < page.rows.size(); ++i) {
        std::uint64_t count = 0;
        if (keys[i]) {
          if (auto it = counts->find(*keys[i]); it != counts->end()) count = it->second;
        }
        page.share_counts[i] = count;
      }
    }
  }
  return page;
}

RegistryResult<OnlineUserGroupPage> page_online_users(SessionRegistry& registry, const std::optional<std::string>& after,
                                                      std::size_t limit, const std::optional<std::string>& pattern) {
  auto groups = group_online_users(registry, pattern);
  if (!groups) return std::unexpected(groups.error());
  const auto& terminals = groups->terminals;
  const auto& heads = groups->heads;
  std::size_t first = 0;
  if (after) {
    first = static_cast<std::size_t>(
        std::ranges::upper_bound(heads, *after, std::less<>{}, [&](std::size_t i) {
          return terminal_key_text(terminals[i].user_key, terminals[i].summary->session_id);
        }) -
        heads.begin());
  }
  const std::size_t remaining = heads.size() - first;
  const std::size_t kept = std::min(remaining, limit);
  auto page = take_online_users(registry, *groups, std::span(heads).subspan(first, kept));
  if (page) page->more = remaining > limit && kept > 0;
  return page;
}

RegistryResult<std::vector<std::uint64_t>> first_terminal_share_counts(SessionRegistry& registry,
                                                                       const OnlineUserGroups& groups) {
  std::vector<std::uint64_t> counts(groups.heads.size(), 0);
  auto index = registry.share_index();
  if (!index || counts.empty()) return counts;
  // Every terminal of every listed user, straight from the published
  // summaries (a user's terminals follow its first one), with the user it
  // counts for. Every sort by shares reads every user, so this pass is the
  // order's cost: it takes no lock and looks no name up. The keys go to the
  // index sorted, as the share store's own key order, so that its lookups
  // walk its table forwards.
  const auto& terminals = groups.terminals;
  std::vector<std::pair<SessionKey, std::size_t>> owned;
  owned.reserve(terminals.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    for (std::size_t at = groups.heads[i]; at < groups.ends[i]; ++at) {
      owned.emplace_back(SessionKey{terminals[at].summary->session_id, terminals[at].generation}, i);
    }
  }
  // The key order (the id's bytes in order, then the generation) compared
  // as three numbers: the id's halves read big-endian keep the byte order.
  struct Sortable {
    std::uint64_t high;
    std::uint64_t low;
    std::uint64_t generation;
    std::size_t at;
  };
  const auto half = [](const SessionId& id, std::size_t from) {
    std::uint64_t value = 0;
    for (std::size_t i = from; i < from + 8; ++i) value = value << 8 | id.bytes[i];
    return value;
  };
  std::vector<Sortable> sortable;
  sortable.reserve(owned.size());
  for (std::size_t at = 0; at < owned.size(); ++at) {
    const auto& key = owned[at].first;
    sortable.push_back({half(key.session_id, 0), half(key.session_id, 8), key.generation, at});
  }
  std::ranges::sort(sortable, [](const Sortable& a, const Sortable& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.generation < b.generation;
  });
  {
    std::vector<std::pair<SessionKey, std::size_t>> sorted;
    sorted.reserve(owned.size());
    for (const auto& entry : sortable) sorted.push_back(owned[entry.at]);
    owned = std::move(sorted);
  }
  // A terminal belongs to one name, so no key is asked for twice.
  std::vector<SessionKey> keys;
  keys.reserve(owned.size());
  for (const auto& [key, user] : owned) keys.push_back(key);
  auto answer = index->read_share_counts_of_keys(keys);
  if (!answer) return counts;
  std::ranges::fill(counts, 0);
  // The store answers the keys it knows in the order they were asked; an
  // answer in any other order is matched through a map instead.
  std::size_t matched = 0;
  for (std::size_t at = 0; at < keys.size() && matched < answer->size(); ++at) {
    if ((*answer)[matched].first == keys[at]) counts[owned[at].second] += (*answer)[matched++].second;
  }
  if (matched < answer->size()) {
    ShareCountMap known(answer->size(), KeyedHash());
    for (const auto& [key, count] : *answer) known[key] = count;
    std::ranges::fill(counts, 0);
    for (const auto& [key, user] : owned) {
      if (auto it = known.find(key); it != known.end()) counts[user] += it->second;
    }
  }
  return counts;
}

RegistryResult<std::vector<std::optional<StandingTerminalFacts>>> standing_terminal_facts(
    SessionRegistry& registry, std::span<const std::string_view> name_keys) {
  std::vector<std::optional<StandingTerminalFacts>> out(name_keys.size());
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  for (std::size_t i = 0; i < name_keys.size(); ++i) {
    auto* standing = preferred_terminal_of_name(**locked, name_keys[i]);
    if (!standing || !standing->committed()) continue;
    const auto& identity = standing->state->identity();
    out[i] = StandingTerminalFacts{identity.client_info.str(), identity.link_speed};
  }
  return out;
}

RegistryResult<std::vector<MinShareCandidate>> list_min_share_candidates(SessionRegistry& registry,
                                                                         std::uint64_t now_unix,
                                                                         std::uint64_t grace_seconds) {
  std::vector<MinShareCandidate> out;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    for (const auto& [name, list] : (*locked)->name_index) {
      std::vector<const TerminalEntry*> live;
      for (const auto& entry : list) {
        if (entry.committed() && !entry.closing) live.push_back(&entry);
      }
      if (live.empty() || live.front()->state->identity().level > kLevelUser) continue;
      std::uint64_t earliest = live.front()->state->login_time;
      for (const auto* entry : live) earliest = std::min(earliest, entry->state->login_time);
      std::uint64_t online = now_unix > earliest ? now_unix - earliest : 0;
      if (online <= grace_seconds) continue;
      const auto& first = *live.front()->state;
      MinShareCandidate candidate;
      for (const auto* entry : live) candidate.keys.push_back(entry->state->key_copy);
      candidate.nick = first.identity().nick;
      candidate.client_info = first.identity().client_info;
      candidate.key = first.key_copy;
      candidate.lookup_key = first.key_copy;
      candidate.peer_address = first.peer_address;
      candidate.encoding = first.identity().encoding;
      out.push_back(std::move(candidate));
    }
  }
  complete_share_counts(
      registry, out, [](const MinShareCandidate& c) { return c.lookup_key; },
      [](MinShareCandidate& c) -> std::uint64_t& { return c.share_count; });
  return out;
}

}  // namespace brellix::registry

#include "registry/online_users.h"

#include <algorithm>
#include <limits>

#include "registry/registry_impl.h"
#include "registry/share_counts.h"

namespace brellix::registry {
namespace {

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

OnlineUserRecord record_of(const TerminalState& terminal) {
  const auto& id = terminal.identity();
  return OnlineUserRecord{id.level, id.nick, id.client_info, id.share_count, terminal.login_time, id.cloaked,
                          id.link_speed};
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<SessionId> parse_session_id(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return std::nullopt;
  }
  SessionId id;
  for (std::size_t i = 0; i < 16; ++i) {
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return id;
}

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

RegistryResult<NameMap<bool>> muzzle_states_by_name(SessionRegistry& registry) {
  auto locked = registry.impl().state.lock();
  if (!locked) return poisoned();
  NameMap<bool> out(0, KeyedHash());
  for (const auto& [name, list] : (*locked)->name_index) {
    auto* standing = preferred_terminal_of_name(**locked, name);
    if (standing && standing->committed()) out.emplace(name, standing->state->identity().muzzled);
  }
  return out;
}

RegistryResult<OnlineTerminalPage> page_online_terminals(SessionRegistry& registry,
                                                         const std::optional<std::string>& cursor,
                                                         std::uint16_t page_size,
                                                         const std::optional<std::string>& pattern) {
  std::shared_ptr<const PublishedSummaries> published;
  OnlineTerminalPage page;
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    published = (*locked)->published;
    page.version = (*locked)->published_version;
  }
  // The summaries in terminal key text order (the cursor's); the map itself
  // is unordered and keeps no key texts, so they are made here.
  std::vector<std::pair<std::string, const SessionSummary*>> ordered;
  ordered.reserve(published->size());
  published->for_each([&](std::string_view user_key, const SessionSummary& summary) {
    ordered.emplace_back(terminal_key_text(user_key, summary.session_id), &summary);
  });
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::pair<std::string, SessionSummary>> taken;
  const std::size_t wanted = std::size_t{page_size} + 1;
  for (auto& [key, summary] : ordered) {
    if (pattern && !matches_wildcard_pattern(summary->nick, *pattern)) continue;
    if (page.total != std::numeric_limits<std::uint64_t>::max()) ++page.total;
    if (cursor && !(key > *cursor)) continue;
    if (taken.size() < wanted) taken.emplace_back(std::move(key), *summary);
  }
  if (taken.size() > page_size) {
    taken.pop_back();
    page.next_cursor = taken.back().first;
  }
  if (registry.share_index() && !taken.empty()) {
    std::vector<std::optional<SessionKey>> keys(taken.size());
    {
      auto locked = registry.impl().state.lock();
      if (!locked) return poisoned();
      for (std::size_t i = 0; i < taken.size(); ++i) {
        auto* entry = find_terminal_by_id(**locked, taken[i].second.session_id);
        if (entry && entry->committed()) keys[i] = entry->state->key_copy;
      }
    }
    std::vector<SessionKey> found;
    for (const auto& key : keys) {
      if (key) found.push_back(*key);
    }
    if (auto counts = read_share_counts(registry, found)) {
      for (std::size_t i = 0; i < taken.size(); ++i) {
        std::uint64_t count = 0;
        if (keys[i]) {
          if (auto it = counts->find(*keys[i]); it != counts->end()) count = it->second;
        }
        taken[i].second.share_count = count;
      }
    }
  }
  for (auto& [key, summary] : taken) page.rows.push_back(std::move(summary));
  return page;
}

RegistryResult<OnlineUserGroupPage> page_online_users(SessionRegistry& registry, const std::optional<std::string>& after,
                                                      std::size_t limit, const std::optional<std::string>& pattern,
                                                      std::size_t terminal_cap) {
  std::shared_ptr<const PublishedSummaries> published;
  OnlineUserGroupPage page;
  page.muzzled = NameMap<bool>(0, KeyedHash());
  {
    auto locked = registry.impl().state.lock();
    if (!locked) return poisoned();
    published = (*locked)->published;
    page.version = (*locked)->published_version;
  }
  // Terminal key text order without making the texts: the user key, then
  // the id's bytes (its lowercase hexadecimal text sorts the same way).
  struct Entry {
    std::string_view user_key;
    const SessionSummary* summary;
  };
  std::vector<Entry> ordered;
  ordered.reserve(published->size());
  published->for_each(
      [&](std::string_view user_key, const SessionSummary& summary) { ordered.push_back({user_key, &summary}); });
  const auto before = [](const Entry& a, const Entry& b) {
    if (const int order = a.user_key.compare(b.user_key); order != 0) return order < 0;
    return a.summary->session_id.bytes < b.summary->session_id.bytes;
  };
  if (ordered.size() > terminal_cap) {
    std::ranges::nth_element(ordered, ordered.begin() + static_cast<std::ptrdiff_t>(terminal_cap), before);
    ordered.resize(terminal_cap);
  }
  std::ranges::sort(ordered, before);

  // Each user's first terminal, for the users that match.
  std::vector<std::size_t> heads;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0 && ordered[i].user_key == ordered[i - 1].user_key) continue;
    if (pattern && !matches_wildcard_pattern(ordered[i].summary->nick, *pattern)) continue;
    heads.push_back(i);
  }
  page.total = heads.size();
  std::size_t first = 0;
  if (after) {
    first = static_cast<std::size_t>(
        std::ranges::upper_bound(heads, *after, std::less<>{}, [&](std::size_t i) {
          return terminal_key_text(ordered[i].user_key, ordered[i].summary->session_id);
        }) -
        heads.begin());
  }
  const std::size_t remaining = heads.size() - first;
  const std::size_t kept = std::min(remaining, limit);
  page.more = remaining > limit && kept > 0;

  std::vector<std::string_view> names;
  for (std::size_t h = first; h < first + kept; ++h) {
    const std::size_t start = heads[h];
    names.push_back(ordered[start].user_key);
    for (std::size_t i = start; i < ordered.size() && ordered[i].user_key == ordered[start].user_key; ++i) {
      page.rows.push_back(*ordered[i].summary);
    }
  }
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
        page.rows[i].share_count = count;
      }
    }
  }
  return page;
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
      candidate.share_count = first.identity().share_count;
      candidate.peer_address = first.peer_address;
      candidate.raw_text = first.identity().raw_text;
      out.push_back(std::move(candidate));
    }
  }
  complete_share_counts(
      registry, out, [](const MinShareCandidate& c) { return c.lookup_key; },
      [](MinShareCandidate& c) -> std::uint64_t& { return c.share_count; });
  return out;
}

}  // namespace brellix::registry

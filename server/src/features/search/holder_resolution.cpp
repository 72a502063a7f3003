#include "features/search/holder_resolution.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "observability/event_line.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"

namespace brellix::features {

std::size_t HolderKeyHash::operator()(const registry::SessionKey& key) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, key.session_id.bytes.data(), 8);
  std::memcpy(&b, key.session_id.bytes.data() + 8, 8);
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL) ^ (key.generation * 0xc2b2ae3d27d4eb4fULL));
}

namespace {

// The holder's facts when it is live, with its user's terminals when asked.
std::optional<registry::HolderLookup> live_holder(registry::SessionRegistry& registry, const registry::SessionKey& key,
                                                  bool with_terminals) {
  auto lookup = registry::read_holder_facts(registry, key, with_terminals);
  if (!lookup || !*lookup) return std::nullopt;
  return std::move(**lookup);
}

// The first listed terminal that holds the file, moved on to a later holder
// with a data port while the chosen one has none.
std::optional<registry::SessionKey> choose_terminal(std::span<const registry::TerminalKeyPort> terminals,
                                                    const std::vector<shares::ShareSessionIdentity>& holders) {
  std::optional<registry::TerminalKeyPort> chosen;
  for (const auto& terminal : terminals) {
    const bool holds = std::ranges::find(holders, share_identity_of(terminal.key)) != holders.end();
    if (!holds) continue;
    if (!chosen) {
      chosen = terminal;
    } else if (chosen->data_port == 0 && terminal.data_port != 0) {
      chosen = terminal;
      break;
    }
    if (chosen->data_port != 0) break;
  }
  if (!chosen) return std::nullopt;
  return chosen->key;
}

}  // namespace

namespace {

// The row's session's cache entry: its facts (empty when offline) and its
// owner's live terminals, each read once per request.
HolderCache::Entry& cached_holder(HolderCache& cache, registry::SessionRegistry& registry,
                                  const registry::SessionKey& row_key) {
  auto [cached, inserted] = cache.holders_by_session.try_emplace(row_key);
  HolderCache::Entry& entry = cached->second;
  if (!inserted) return entry;
  // Read straight into the entry, which keeps the facts where they are.
  std::vector<registry::TerminalKeyPort>& terminals = cache.terminals_read;
  terminals.clear();
  registry::HolderFacts& facts = entry.facts.emplace();
  auto live = registry::read_holder_facts_into(registry, row_key, facts, &terminals);
  if (!live || !*live) {
    entry.facts.reset();
    return entry;
  }
  // The user's terminals as read in the same look; an owner already listed
  // keeps its first list.
  entry.terminals =
      &cache.terminals_by_owner.try_emplace(facts.name_key, terminals.begin(), terminals.end()).first->second;
  return entry;
}

}  // namespace

QuickHolder resolve_share_holder_now(HolderCache& cache, registry::SessionRegistry& registry,
                                     const registry::SessionKey& row_key) {
  HolderCache::Entry& found = cached_holder(cache, registry, row_key);
  if (!found.facts) return QuickHolder{};
  if (found.terminals->size() > 1) return QuickHolder{QuickHolder::Kind::Several, std::nullopt};
  return QuickHolder{QuickHolder::Kind::Single, ResolvedHolder{&*found.facts, found.facts->name_key, false, &found}};
}

// kept alive by: the query task, which owns the cache and awaits this call
runtime::Awaitable<std::optional<ResolvedHolder>> resolve_share_holder(HolderCache& cache,
                                                                      HolderSources sources,
                                                                      shares::ShareSearchRow row) {
  std::optional<ResolvedHolder> result;
  const registry::SessionKey row_key = session_key_of(row.session);
  HolderCache::Entry& cached = cached_holder(cache, *sources.registry, row_key);
  if (cached.facts) {
    // Elements of the request's own cache: they stay where they are as the
    // cache grows, and only this task touches the cache.
    const registry::HolderFacts& facts = *cached.facts;
    const std::string& owner = facts.name_key;
    const std::pmr::vector<registry::TerminalKeyPort>& terminals = *cached.terminals;
    if (terminals.size() <= 1) {
      result = ResolvedHolder{&facts, owner, false, &cached};
    } else {
      ++cache.holder_queries;
      std::vector<shares::ShareSessionIdentity> holders;
      auto job = [store = sources.store, owner = std::string(owner), filename = row.filename] {
        return shares::find_share_holders(store, owner, filename.view());
      };
      auto found = co_await runtime::run_blocking(*sources.pool, std::move(job));
      if (!found) {
        observability::write_event_line("BRELLIX_SEARCH_DEGRADED error_id=share-holders-task error={}",
                                        runtime::describe(found.error()));
      } else if (!*found) {
        observability::write_event_line("BRELLIX_SEARCH_DEGRADED error_id=share-holders error={}",
                                        shares::describe(found->error()));
      } else {
        holders = std::move(**found);
      }
      const registry::SessionKey chosen = choose_terminal(terminals, holders).value_or(row_key);
      const registry::HolderFacts* holder = &facts;
      if (chosen != facts.key) {
        if (auto fresh = live_holder(*sources.registry, chosen, false)) {
          holder = &cache.chosen.emplace_back(std::move(fresh->holder));
        }
      }
      result = ResolvedHolder{holder, owner, true};
    }
  }
  co_return result;
}

}  // namespace brellix::features

#include "brokering/holder_resolution.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "observability/event_line.h"
#include "runtime/scheduler.h"
#include "shares/share_queries.h"

namespace brellix::brokering {

registry::SessionKey session_key_of(const shares::ShareSessionIdentity& identity) {
  registry::SessionKey key;
  key.session_id.bytes = identity.instance;
  key.generation = identity.generation;
  return key;
}

shares::ShareSessionIdentity share_identity_of(const registry::SessionKey& key) {
  return shares::ShareSessionIdentity{key.session_id.bytes, key.generation};
}

std::size_t SessionKeyHash::operator()(const registry::SessionKey& key) const noexcept {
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
std::optional<registry::SessionKey> choose_terminal(const std::vector<registry::TerminalKeyPort>& terminals,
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

// The row's session's facts (null when offline) and its owner's live
// terminals, each read once per request.
struct CachedHolder {
  std::shared_ptr<const registry::HolderFacts> facts;
  const std::vector<registry::TerminalKeyPort>* terminals = nullptr;  // set with facts
};

CachedHolder cached_holder(HolderCache& cache, registry::SessionRegistry& registry,
                           const registry::SessionKey& row_key) {
  auto cached = cache.holders_by_session.find(row_key);
  if (cached == cache.holders_by_session.end()) {
    std::shared_ptr<const registry::HolderFacts> facts;
    if (auto lookup = live_holder(registry, row_key, true)) {
      // The user's terminals as read in the same look; an owner already
      // listed keeps its first list.
      cache.terminals_by_owner.try_emplace(lookup->holder.name_key, std::move(lookup->terminals));
      facts = std::make_shared<const registry::HolderFacts>(std::move(lookup->holder));
    }
    cached = cache.holders_by_session.emplace(row_key, std::move(facts)).first;
  }
  CachedHolder found{cached->second, nullptr};
  if (!found.facts) return found;
  const std::string& owner = found.facts->name_key;
  auto listed = cache.terminals_by_owner.find(owner);
  if (listed == cache.terminals_by_owner.end()) {
    auto terminals = registry::list_user_share_keys(registry, owner);
    listed = cache.terminals_by_owner
                 .emplace(owner, terminals ? std::move(*terminals) : std::vector<registry::TerminalKeyPort>{})
                 .first;
  }
  found.terminals = &listed->second;
  return found;
}

}  // namespace

QuickHolder resolve_share_holder_now(HolderCache& cache, registry::SessionRegistry& registry,
                                     const registry::SessionKey& row_key) {
  CachedHolder found = cached_holder(cache, registry, row_key);
  if (!found.facts) return QuickHolder{};
  if (found.terminals->size() > 1) return QuickHolder{QuickHolder::Kind::Several, std::nullopt};
  std::string owner = found.facts->name_key;
  return QuickHolder{QuickHolder::Kind::Single, ResolvedHolder{std::move(found.facts), std::move(owner), false}};
}

// kept alive by: the query task, which owns the cache and awaits this call
runtime::Awaitable<std::optional<ResolvedHolder>> resolve_share_holder(HolderCache& cache,
                                                                      HolderSources sources,
                                                                      shares::ShareSearchRow row) {
  std::optional<ResolvedHolder> result;
  const registry::SessionKey row_key = session_key_of(row.session);
  const CachedHolder cached = cached_holder(cache, *sources.registry, row_key);
  std::shared_ptr<const registry::HolderFacts> facts = cached.facts;
  if (facts) {
    const std::string& owner = facts->name_key;
    // An element of the request's own cache: it stays where it is as the
    // cache grows, and only this task touches the cache.
    const std::vector<registry::TerminalKeyPort>& terminals = *cached.terminals;
    if (terminals.size() <= 1) {
      result = ResolvedHolder{facts, owner, false};
    } else {
      ++cache.holder_queries;
      std::vector<shares::ShareSessionIdentity> holders;
      auto job = [store = sources.store, owner, filename = row.filename] {
        return shares::find_share_holders(store, owner, filename);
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
      std::shared_ptr<const registry::HolderFacts> holder = facts;
      if (chosen != facts->key) {
        if (auto fresh = live_holder(*sources.registry, chosen, false)) {
          holder = std::make_shared<const registry::HolderFacts>(std::move(fresh->holder));
        }
      }
      result = ResolvedHolder{std::move(holder), owner, true};
    }
  }
  co_return result;
}

}  // namespace brellix::brokering

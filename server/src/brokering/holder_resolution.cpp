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

std::shared_ptr<const registry::SessionSnapshot> live_snapshot(registry::SessionRegistry& registry,
                                                               const registry::SessionKey& key) {
  auto snapshot = registry.snapshot_session(key);
  if (!snapshot || !*snapshot || !(*snapshot)->is_open() || (*snapshot)->key_copy != key) return nullptr;
  return std::make_shared<const registry::SessionSnapshot>(std::move(**snapshot));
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

// kept alive by: the query task, which owns the cache and awaits this call
runtime::Awaitable<std::optional<ResolvedHolder>> resolve_share_holder(HolderCache& cache,
                                                                      HolderSources sources,
                                                                      shares::ShareSearchRow row) {
  std::optional<ResolvedHolder> result;
  const registry::SessionKey row_key = session_key_of(row.session);
  auto cached = cache.holders_by_session.find(row_key);
  if (cached == cache.holders_by_session.end()) {
    cached = cache.holders_by_session.emplace(row_key, live_snapshot(*sources.registry, row_key)).first;
  }
  std::shared_ptr<const registry::SessionSnapshot> snapshot = cached->second;
  if (snapshot) {
    std::string owner = registry::name_key(snapshot->identity().nick);
    auto listed = cache.terminals_by_owner.find(owner);
    if (listed == cache.terminals_by_owner.end()) {
      auto terminals = registry::list_user_share_keys(*sources.registry, owner);
      listed = cache.terminals_by_owner
                   .emplace(owner, terminals ? std::move(*terminals) : std::vector<registry::TerminalKeyPort>{})
                   .first;
    }
    if (listed->second.size() <= 1) {
      result = ResolvedHolder{snapshot, std::move(owner), false};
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
      const registry::SessionKey chosen = choose_terminal(listed->second, holders).value_or(row_key);
      std::shared_ptr<const registry::SessionSnapshot> holder = snapshot;
      if (chosen != snapshot->key_copy) {
        if (auto fresh = live_snapshot(*sources.registry, chosen)) holder = std::move(fresh);
      }
      result = ResolvedHolder{std::move(holder), std::move(owner), true};
    }
  }
  co_return result;
}

}  // namespace brellix::brokering

// Share-holder resolution: for one row of a search or hash-find answer, the
// live terminal the hit is shown for. A user logged in several times may hold
// the same file under several sessions; the hit goes to the first of the
// owner's terminals (in registry order) that shares the file and accepts
// incoming connections, else to the first that shares it, else to the row's
// own session.
// One `HolderCache` per request, owned by the request's task: no lock. The
// registry is read under its own mutex, one look-up at a time; the share
// store query runs on the blocking pool.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/holder_facts.h"
#include "registry/session_registry.h"
#include "registry/share_index.h"
#include "registry/terminal_lookups.h"
#include "runtime/select.h"
#include "shares/share_identity.h"
#include "shares/share_search.h"
#include "shares/share_store.h"

namespace brellix::runtime {
class BlockingPool;
}

namespace brellix::features {

using registry::session_key_of;
using registry::share_identity_of;

struct HolderKeyHash {
  std::size_t operator()(const registry::SessionKey& key) const noexcept;
};

// What a request's task reads the holders from. All three outlive the task.
struct HolderSources {
  shares::ShareStore store;
  std::shared_ptr<registry::SessionRegistry> registry;
  runtime::BlockingPool* pool = nullptr;
};

// Filled lazily, dropped with the request. A session found offline is
// cached as such, so it costs one look-up per request. A holder's facts are
// read once, with its user's terminals, in one take of the registry lock,
// and kept in the map's own node: a `ResolvedHolder` points into the cache,
// whose elements stay where they are as it grows. The maps' nodes and
// buckets come from the request's own arena, given back at once when the
// request ends; the cache is neither copied nor moved.
struct HolderCache {
  HolderCache() = default;
  HolderCache(const HolderCache&) = delete;
  HolderCache& operator=(const HolderCache&) = delete;

  struct Entry {
    // Empty: the session is not online.
    std::optional<registry::HolderFacts> facts;
    // The owner's entry of `terminals_by_owner`; set with `facts`.
    const std::pmr::vector<registry::TerminalKeyPort>* terminals = nullptr;
    // Kept by the request's task for the holder of its owner's only
    // terminal: the open flag as last looked at, with the task's count of
    // the page it was looked at on (0: not yet), one look per holder and
    // page; and, from the holder's first hit on, its wire address and its
    // nick's entry of `results_by_nick`.
    std::uint64_t looked_on_page = 0;
    bool looked_open = false;
    std::optional<std::uint32_t> wire_address;
    std::uint64_t* results = nullptr;
  };
  // Room for the maps of a usual page of holders in the arena's first block.
  static constexpr std::size_t kArenaFirstBlock = 32 * 1024;
  std::pmr::monotonic_buffer_resource arena{kArenaFirstBlock};
  std::pmr::unordered_map<registry::SessionKey, Entry, HolderKeyHash> holders_by_session{&arena};
  // The owner's live terminals in registry order; empty when unreadable.
  // The lists live in the arena too: most owners have one terminal, and a
  // list of its own on the heap for each would cost a search an allocation
  // per holder.
  std::pmr::unordered_map<std::string, std::pmr::vector<registry::TerminalKeyPort>> terminals_by_owner{&arena};
  // Where each look-up reads its owner's terminals before they are kept
  // above; reused, so that it grows once per request.
  std::vector<registry::TerminalKeyPort> terminals_read;
  // Holders chosen among several terminals of their owner, read afresh for
  // each row as the registry answers then; a deque keeps each in place.
  std::deque<registry::HolderFacts> chosen;
  // Results given so far per holder nick, for the per-owner result cap. The
  // keys view the nicks of the facts above, which stay where they are.
  std::pmr::unordered_map<std::string_view, std::uint64_t> results_by_nick{&arena};
  // Share-store queries run (for tests and the benchmark).
  std::uint64_t holder_queries = 0;
};

// Points into the request's `HolderCache`, which outlives it.
struct ResolvedHolder {
  const registry::HolderFacts* holder = nullptr;
  std::string_view name_key;
  // Chosen among several live terminals of the owner.
  bool among_several = false;
  // The cache entry of the holder's own session, where the request keeps
  // what it learns of the holder; null for a holder chosen among several,
  // read afresh for each row.
  HolderCache::Entry* own_entry = nullptr;
};

// The first step of resolve_share_holder, which needs no suspension: the
// row's session looked up (once per request) with its owner's terminals.
// `Single` carries the holder of an owner with at most one live terminal,
// as resolve_share_holder answers it; `Several` leaves the choice among the
// owner's terminals to resolve_share_holder, which then finds this look-up
// in the cache and asks the registry nothing again.
struct QuickHolder {
  enum class Kind : std::uint8_t { Offline, Single, Several };
  Kind kind = Kind::Offline;
  std::optional<ResolvedHolder> holder;  // Single only
};
QuickHolder resolve_share_holder_now(HolderCache& cache, registry::SessionRegistry& registry,
                                     const registry::SessionKey& row_key);

// kept alive by: the query task, which owns the cache and awaits this call
runtime::Awaitable<std::optional<ResolvedHolder>> resolve_share_holder(HolderCache& cache,
                                                                      HolderSources sources,
                                                                      shares::ShareSearchRow row);

}  // namespace brellix::features

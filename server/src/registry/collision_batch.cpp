#include "registry/collision_batch.h"

#include <algorithm>
#include <set>

#include "registry/event_lines.h"
#include "registry/registry_impl.h"

namespace brellix::registry {
struct CollisionBatch::Held {
  SessionRegistry::Impl* impl = nullptr;
  std::optional<PrivilegedChangeLock::Guard> privileged;
  std::optional<RegistryLock::Guard> state;
  std::vector<PreparedTerminal> terminals;
  std::vector<BatchAccountTotals> totals;
  std::shared_ptr<const PublishedSummaries> preview;
  bool released = false;
};

CollisionBatch::CollisionBatch(std::unique_ptr<Held> held) : held_(std::move(held)) {}
CollisionBatch::CollisionBatch(CollisionBatch&&) noexcept = default;
CollisionBatch::~CollisionBatch() = default;
const std::vector<BatchAccountTotals>& CollisionBatch::account_totals() const { return held_->totals; }

RegistryResult<CollisionBatch> prepare_collision_batch(SessionRegistry& registry, const std::vector<std::string>& names,
                                                       const std::optional<std::filesystem::path>& database_path) {
  auto& impl = registry.impl();
  if (impl.database_context && (!database_path || impl.database_context->path != *database_path)) {
    return std::unexpected(SessionRegistryError::TransferPersistenceFailed);
  }
  auto held = std::make_unique<CollisionBatch::Held>();
  held->impl = &impl;
  auto privileged = impl.privileged_change_lock.lock();
  if (!privileged) return std::unexpected(SessionRegistryError::LockPoisoned);
  auto locked = impl.state.lock();
  if (!locked) return std::unexpected(SessionRegistryError::LockPoisoned);
  auto& state = **locked;
  // A login or logout publishes its summaries after it let the
  // privileged-change lock go: what it changed under that lock is waited
  // for here, as the lock itself was waited for.
  const std::uint64_t changed = state.current_version;
  while (state.publisher_active && state.published_version < changed) {
    if (!locked->wait_for(impl.publication_signal, SessionRegistry::Impl::kPublicationPoll)) {
      return std::unexpected(SessionRegistryError::LockPoisoned);
    }
  }
  if (state.publisher_active || !state.pending_changes.empty()) {
    return std::unexpected(SessionRegistryError::CleanupInProgress);
  }
  std::vector<SummaryChange> removals;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string key = name_key(name);
    if (!seen.insert(key).second) continue;
    auto* list = terminals_of_name(state, key);
    if (!list) return std::unexpected(SessionRegistryError::UsernameUnavailable);
    if (std::any_of(list->begin(), list->end(), [](const TerminalEntry& e) { return e.closing; })) {
      return std::unexpected(SessionRegistryError::CleanupInProgress);
    }
    bool totals_taken = false;
    for (const auto& entry : *list) {
      PreparedTerminal prepared{key, entry.key(), std::nullopt};
      if (entry.committed()) {
        prepared.close_signal = entry.state->close_signal();
        removals.push_back(SummaryRemove{key, entry.key().session_id});
        const auto& identity = entry.state->identity();
        if (!totals_taken && identity.account_id && impl.database_context) {
          held->totals.push_back(BatchAccountTotals{*identity.account_id, entry.state->login.transfers->total_downloads,
                                                    entry.state->login.transfers->total_uploads});
          totals_taken = true;
        }
      }
      held->terminals.push_back(std::move(prepared));
    }
  }
  held->preview = state.published->with_changes(std::move(removals));
  held->privileged.emplace(std::move(*privileged));
  held->state.emplace(std::move(*locked));
  return CollisionBatch(std::move(held));
}

void release_collision_batch(CollisionBatch batch) {
  auto& held = batch.held();
  auto& state = **held.state;
  for (const auto& prepared : held.terminals) {
    auto* list = terminals_of_name(state, prepared.name_key);
    if (!list) std::abort();  // the batch holds the lock: the entry must be there
    auto it = std::find_if(list->begin(), list->end(), [&](const TerminalEntry& e) { return e.key() == prepared.key; });
    if (it == list->end()) std::abort();
    it->mark_not_open();
    forget_hotlist_watches(state, *it);
    unlist_terminal(state, *list, *it);
    list->erase(it);
    if (list->empty()) state.name_index.erase(state.name_index.find(prepared.name_key));
    state.session_index.erase(prepared.key.session_id);
    ++state.current_version;
  }
  state.published = held.preview;
  state.published_version = state.current_version;
  held.impl->published_hint.store(state.published_version, std::memory_order_release);
  held.impl->publication_signal.notify_all();
  held.state.reset();
  held.privileged.reset();
  for (const auto& prepared : held.terminals) {
    if (!prepared.close_signal) continue;
    if (prepared.close_signal->receiver_count() > 0) {
      signal_close(*prepared.close_signal);
    } else {
      write_event_line_formatted("BRELLIX_SESSION_COLLISION_CANCEL_DEGRADED session_id={}",
                                 prepared.key.session_id.debug_text());
    }
  }
}

std::vector<BatchOnlineName> collect_batch_online_names(CollisionBatch& batch, const std::vector<std::string>& names) {
  auto& state = **batch.held().state;
  std::vector<BatchOnlineName> out;
  std::set<std::string> seen;
  for (const auto& name : names) {
    std::string key = name_key(name);
    if (!seen.insert(key).second) continue;
    auto* list = terminals_of_name(state, key);
    if (!list) continue;
    for (const auto& entry : *list) {
      if (!entry.committed()) continue;
      out.push_back(BatchOnlineName{entry.state->identity().nick.str(), entry.state->identity().cloaked});
      break;
    }
  }
  return out;
}

}  // namespace brellix::registry

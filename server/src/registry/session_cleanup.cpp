#include "registry/session_cleanup.h"

#include <algorithm>
#include <limits>

#include "registry/event_lines.h"
#include "registry/main_login_store.h"
#include "registry/registry_impl.h"
#include "runtime/thread_name.h"
#include "support/crypto.h"

namespace brellix::registry {
namespace {

constexpr auto kFirstRetryDelay = std::chrono::seconds(1);
constexpr auto kLongestRetryDelay = std::chrono::seconds(60);

std::unexpected<SessionRegistryError> fail(SessionRegistryError error) { return std::unexpected(error); }

}  // namespace

RegistryResult<std::optional<TerminalRemoval>> begin_terminal_removal(SessionRegistry& registry,
                                                                      const SessionKey& key, bool force,
                                                                      bool departure_event) {
  auto withdrawn = registry.withdraw_terminal(key);
  if (!withdrawn) return std::unexpected(withdrawn.error());
  auto& impl = registry.impl();
  auto locked = impl.state.lock();
  if (!locked) return fail(SessionRegistryError::LockPoisoned);
  auto& state = **locked;
  auto* indexed = state.session_index.find(key.session_id);
  if (indexed == nullptr) return std::optional<TerminalRemoval>();
  auto* list = &indexed->second;
  auto entry = std::find_if(list->begin(), list->end(), [&](const TerminalEntry& e) { return e.key() == key; });
  if (entry == list->end()) return std::optional<TerminalRemoval>();
  if (!force && entry->closing) return fail(SessionRegistryError::CleanupInProgress);

  std::optional<LifecyclePermit> permit;
  if (departure_event && entry->committed()) {
    auto sink = impl.lifecycle_sink.lock();
    if (!sink) return fail(SessionRegistryError::LockPoisoned);
    if (**sink) {
      permit = (**sink)->try_reserve();
      if (!permit) return fail(SessionRegistryError::LifecycleBackpressure);
    }
  }
  entry->closing = true;

  TerminalRemoval removal;
  if (entry->committed()) {
    const auto& identity = entry->state->identity();
    const auto& transfers = *entry->state->login.transfers;
    if (const auto& account = identity.account_id) {
      removal.registered = true;
      removal.account_id = *account;
      removal.downloads = transfers.total_downloads;
      removal.uploads = transfers.total_uploads;
    }
    removal.was_committed = true;
    removal.level = identity.level;
    removal.cloaked = identity.cloaked;
  }
  removal.name_key = indexed->first;
  if (entry->rare) removal.channels = std::exchange(entry->rare->left_channels, {});
  // Only a registered terminal's removal writes to the database: the others
  // carry no copy of its path.
  if (removal.registered) removal.database = impl.database_context;
  removal.departure_permit = std::move(permit);
  return std::optional<TerminalRemoval>(std::move(removal));
}

namespace {

void persist_cloak_bits(const DatabaseContext& database, const AccountId& account, UserLevel level, bool cloaked) {
  if (level <= kLevelUser || !database.store) return;
  auto stored = database.store->update_user_state_bits(account, cloaked);
  if (!stored) write_event_line_formatted("BRELLIX_SESSION_CLOAK_STATE_DEGRADED error={}", stored.error().text);
}

}  // namespace

void persist_cloak_state(const DatabaseContext& database, const TerminalState& user) {
  const auto& identity = user.identity();
  if (!identity.account_id) return;
  persist_cloak_bits(database, *identity.account_id, identity.level, identity.cloaked);
}

void persist_removal_totals(const TerminalRemoval& removal) {
  if (!removal.database) return;
  if (removal.registered && removal.database->store) {
    auto stored = removal.database->store->store_user_transfer_counts(removal.account_id, removal.downloads,
                                                                      removal.uploads);
    if (!stored) {
      write_event_line_formatted("BRELLIX_SESSION_TRANSFER_TOTALS_DEGRADED error={}", stored.error().text);
    }
  }
  if (removal.registered) persist_cloak_bits(*removal.database, removal.account_id, removal.level, removal.cloaked);
}

RegistryResult<bool> detach_terminal(SessionRegistry& registry, const SessionKey& key, TerminalRemoval removal) {
  auto& impl = registry.impl();
  auto privileged = impl.privileged_change_lock.lock();
  if (!privileged) return fail(SessionRegistryError::LockPoisoned);
  auto locked = impl.state.lock();
  if (!locked) return fail(SessionRegistryError::LockPoisoned);
  auto& guard = *locked;
  auto* list = terminals_of_name(*guard, removal.name_key);
  if (!list) return false;
  auto entry = std::find_if(list->begin(), list->end(),
                            [&](const TerminalEntry& e) { return e.key() == key && e.closing; });
  if (entry == list->end()) return false;

  entry->mark_not_open();
  bool was_committed = entry->committed();
  forget_hotlist_watches(*guard, *entry);
  unlist_terminal(*guard, *list, *entry);
  // The departure event takes its login record from the entry, which goes
  // now, rather than from a copy made when the removal began.
  std::optional<LoginRecord> departing;
  PeerAddress peer{};
  if (was_committed && removal.committed() && removal.departure_permit) {
    departing.emplace(std::move(entry->state->login));
    peer = entry->state->peer_address;
  }
  // The entry (with its held passwords) is released here, under the lock,
  // which is no slower than the copies the lookups make.
  list->erase(entry);
  bool last_of_user = true;
  if (list->empty()) {
    guard->name_index.erase(guard->name_index.find(removal.name_key));
  } else {
    last_of_user = std::none_of(list->begin(), list->end(), [](const TerminalEntry& e) { return e.committed(); });
  }
  guard->session_index.erase(key.session_id);
  ++guard->current_version;
  if (!was_committed) return true;

  guard->pending_changes.push_back(SummaryRemove{removal.name_key, key.session_id});
  if (departing) {
    impl.hold_lifecycle_event(guard->current_version, std::move(*removal.departure_permit),
                              SessionPresenceEvent{key, std::move(*departing), peer, false, last_of_user,
                                                   std::move(removal.channels)});
    removal.departure_permit.reset();
  }
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return true;
}

RegistryResult<bool> recover_session_cleanup(SessionRegistry& registry, const SessionKey& key,
                                             bool departure_event) {
  auto admission = registry.impl().admission_lock->lock();
  if (!admission) return fail(SessionRegistryError::LockPoisoned);
  auto removal = begin_terminal_removal(registry, key, false, departure_event);
  if (!removal) return std::unexpected(removal.error());
  if (!*removal) return false;
  persist_removal_totals(**removal);
  return detach_terminal(registry, key, std::move(**removal));
}

RegistryResult<void> clear_terminal_closing_flag(SessionRegistry& registry, const SessionKey& key) {
  auto locked = registry.impl().state.lock();
  if (!locked) return fail(SessionRegistryError::LockPoisoned);
  if (auto* entry = find_terminal_by_key(**locked, key)) entry->closing = false;
  return {};
}

// ---- the guard ----

SessionCleanupGuard::SessionCleanupGuard(SharedCleanupRoute route, SessionKey key)
    : key_(key), route_(std::move(route)) {}

void SessionCleanupGuard::disarm() { armed_ = false; }

RegistryResult<void> clean_up_session(SessionCleanupGuard& guard) {
  if (!guard.armed_) return {};
  auto& registry = *guard.route_->registry;
  SessionChannelHandle* const channels = guard.route_->channels.get();
  std::vector<TerminalDelivery> notices;
  bool membership_failed = false;
  std::optional<SessionRegistryError> removal_error;
  {
    auto admission = registry.impl().admission_lock->lock();
    if (!admission) return fail(SessionRegistryError::LockPoisoned);
    if (channels != nullptr) {
      auto departures = channels->remove_session_memberships(guard.key_);
      if (!departures) {
        membership_failed = true;
      } else {
        membership_failed = departures->notice_failed;
        notices = std::move(departures->notices);
        if (auto locked = registry.impl().state.lock()) {
          auto* entry = find_terminal_by_key(**locked, guard.key_);
          if (entry && (entry->rare || !departures->channels.empty())) {
            entry->rare_parts().left_channels = departures->channels;
          }
        }
      }
    }
    auto removal = begin_terminal_removal(registry, guard.key_, false, true);
    if (!removal) {
      removal_error = removal.error();
    } else if (*removal) {
      persist_removal_totals(**removal);
      auto detached = detach_terminal(registry, guard.key_, std::move(**removal));
      if (!detached) removal_error = detached.error();
    }
  }

  if (!notices.empty()) {
    auto counts = deliver_grouped_frames(std::move(notices));
    if (counts.failed != 0) {
      write_event_line_formatted(
          "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=channel-membership attempted={} failed={} queue_full={} "
          "closed={}",
          counts.attempted, counts.failed, counts.queue_full, counts.closed);
    }
  }

  if (!removal_error) {
    guard.disarm();
    if (membership_failed) return fail(SessionRegistryError::MembershipCleanupFailed);
    return {};
  }
  if (*removal_error == SessionRegistryError::LifecycleBackpressure) {
    auto handed = hand_off_session_cleanup(registry, guard.key_);
    if (handed) {
      guard.disarm();
      return fail(SessionRegistryError::LifecycleBackpressure);
    }
    auto cleared = clear_terminal_closing_flag(registry, guard.key_);
    if (!cleared) return std::unexpected(cleared.error());
    return std::unexpected(handed.error());
  }
  return fail(*removal_error);
}

SessionCleanupGuard::~SessionCleanupGuard() {
  if (!armed_ || !route_) return;
  SessionRegistry& registry = *route_->registry;
  try {
    if (clean_up_session(*this)) return;
    if (!armed_) return;
    disarm();
    if (hand_off_session_cleanup(registry, key_)) return;
    auto admission = registry.impl().admission_lock->lock();
    if (!admission) return;
    auto removal = begin_terminal_removal(registry, key_, true, false);
    if (removal && *removal) {
      write_event_line_formatted("BRELLIX_SESSION_CLEANUP_DEGRADED error_id=cleanup-handoff-unavailable session_id={}",
                                 key_.session_id.debug_text());
      (void)detach_terminal(registry, key_, std::move(**removal));
    }
  } catch (...) {
    // A destructor must not throw; the retry worker or shutdown save covers it.
  }
}

// ---- the retry worker ----

std::chrono::nanoseconds next_cleanup_retry_delay(std::chrono::nanoseconds delay) {
  std::chrono::nanoseconds longest = kLongestRetryDelay;
  if (delay >= longest / 2) return longest;
  return delay * 2;
}

std::chrono::milliseconds cleanup_retry_wait(std::chrono::nanoseconds delay, std::uint16_t random16) {
  std::uint64_t d = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  std::uint64_t span = (d / 5) | 1;
  std::uint64_t wait = (d - d / 10) + (random16 % span);
  wait = std::clamp<std::uint64_t>(wait, 1000, 60'000);
  return std::chrono::milliseconds(wait);
}

namespace {

std::uint16_t random16() {
  std::array<std::uint8_t, 2> bytes{};
  (void)support::fill_random(bytes);
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

void run_cleanup_retry_worker(std::weak_ptr<SessionRegistry> weak, runtime::Wakeup wake_up,
                              std::shared_ptr<std::atomic<bool>> finished) {
  runtime::set_current_thread_name("cleanup-retry");
  for (;;) {
    auto registry = weak.lock();
    if (!registry) break;
    auto& impl = registry->impl();
    if (impl.cleanup_stopping.load()) break;
    std::optional<std::pair<SessionKey, CleanupRetryEntry>> next;
    {
      std::lock_guard schedule(impl.cleanup_retry_schedule_mutex);
      for (const auto& [key, entry] : impl.cleanup_retry_schedule) {
        if (!next || entry.due < next->second.due) next.emplace(key, entry);
      }
    }
    if (!next) {
      registry.reset();
      wake_up.wait();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (next->second.due > now) {
      registry.reset();
      (void)wake_up.wait_for(next->second.due - now);
      continue;
    }

    const SessionKey key = next->first;
    bool succeeded = false;
    auto removal = begin_terminal_removal(*registry, key, true, next->second.departure_event);
    if (removal) {
      if (!*removal) {
        succeeded = true;
      } else {
        persist_removal_totals(**removal);
        auto admission = impl.admission_lock->lock();
        if (admission) succeeded = detach_terminal(*registry, key, std::move(**removal)).has_value();
      }
    }
    std::lock_guard schedule(impl.cleanup_retry_schedule_mutex);
    if (succeeded) {
      impl.cleanup_retry_schedule.erase(key);
    } else if (auto it = impl.cleanup_retry_schedule.find(key); it != impl.cleanup_retry_schedule.end()) {
      it->second.delay = next_cleanup_retry_delay(it->second.delay);
      it->second.due = std::chrono::steady_clock::now() + cleanup_retry_wait(it->second.delay, random16());
    }
  }
  finished->store(true);
}

}  // namespace

RegistryResult<void> ensure_cleanup_retry_worker(SessionRegistry& registry) {
  auto& impl = registry.impl();
  std::lock_guard thread_lock(impl.cleanup_retry_thread_mutex);
  if (impl.cleanup_stopping.load()) return fail(SessionRegistryError::CleanupWorkerUnavailable);
  if (impl.cleanup_retry_thread && !impl.cleanup_retry_finished->load()) return {};
  if (impl.cleanup_retry_thread) {
    impl.cleanup_retry_thread->join();
    impl.cleanup_retry_thread.reset();
    std::lock_guard sender_lock(impl.cleanup_retry_sender_mutex);
    impl.cleanup_retry_sender.reset();
  }
  runtime::Wakeup wake_up;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    impl.cleanup_retry_thread.emplace(run_cleanup_retry_worker, registry.weak_from_this(), wake_up, finished);
  } catch (...) {
    return fail(SessionRegistryError::CleanupWorkerUnavailable);
  }
  impl.cleanup_retry_finished = std::move(finished);
  std::lock_guard sender_lock(impl.cleanup_retry_sender_mutex);
  impl.cleanup_retry_sender = std::move(wake_up);
  return {};
}

RegistryResult<void> hand_off_session_cleanup(SessionRegistry& registry, const SessionKey& key) {
  auto ensured = ensure_cleanup_retry_worker(registry);
  if (!ensured) return ensured;
  auto& impl = registry.impl();
  std::lock_guard thread_lock(impl.cleanup_retry_thread_mutex);
  if (impl.cleanup_stopping.load() || !impl.cleanup_retry_thread || impl.cleanup_retry_finished->load()) {
    return fail(SessionRegistryError::CleanupWorkerUnavailable);
  }
  std::optional<runtime::Wakeup> sender;
  {
    std::lock_guard sender_lock(impl.cleanup_retry_sender_mutex);
    sender = impl.cleanup_retry_sender;
  }
  if (!sender) return fail(SessionRegistryError::CleanupWorkerUnavailable);
  std::lock_guard schedule(impl.cleanup_retry_schedule_mutex);
  impl.cleanup_retry_schedule.try_emplace(
      key, CleanupRetryEntry{kFirstRetryDelay, std::chrono::steady_clock::now() + kFirstRetryDelay, true});
  sender->notify();
  // A worker that has ended takes no wake-up: the entry would wait forever.
  if (impl.cleanup_retry_finished->load()) {
    impl.cleanup_retry_schedule.erase(key);
    return fail(SessionRegistryError::CleanupWorkerUnavailable);
  }
  return {};
}

RegistryResult<void> shut_down_session_cleanup(SessionRegistry& registry) {
  auto& impl = registry.impl();
  {
    std::lock_guard thread_lock(impl.cleanup_retry_thread_mutex);
    impl.cleanup_stopping.store(true);
    {
      std::lock_guard sender_lock(impl.cleanup_retry_sender_mutex);
      if (impl.cleanup_retry_sender) impl.cleanup_retry_sender->notify();
    }
    if (impl.cleanup_retry_thread) {
      std::thread worker = std::move(*impl.cleanup_retry_thread);
      impl.cleanup_retry_thread.reset();
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
      } else {
        worker.join();
      }
    }
  }
  if (!impl.database_context) return {};
  std::vector<TerminalState> terminals;
  {
    auto locked = impl.state.lock();
    if (!locked) return fail(SessionRegistryError::LockPoisoned);
    for (const auto& [name, list] : (*locked)->name_index) {
      for (const auto& entry : list) {
        if (entry.committed()) terminals.push_back(*entry.state);
      }
    }
  }
  const auto& database = *impl.database_context;
  for (const auto& terminal : terminals) {
    const auto& identity = terminal.identity();
    if (identity.account_id && database.store) {
      auto stored = database.store->store_user_transfer_counts(
          *identity.account_id, terminal.login.transfers->total_downloads, terminal.login.transfers->total_uploads);
      if (!stored) return fail(SessionRegistryError::TransferPersistenceFailed);
    }
    persist_cloak_state(database, terminal);
  }
  return {};
}

}  // namespace brellix::registry

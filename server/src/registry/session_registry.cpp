#include "registry/session_registry.h"

#include <algorithm>
#include <limits>

#include "persistence/accounts/console_link_password.h"
#include "registry/event_lines.h"
#include "registry/link_users.h"
#include "registry/registry_impl.h"
#include "support/brief_retry.h"

namespace brellix::registry {
namespace {

constexpr std::uint64_t kSlowWaitEvery = 200;
// The most room for pending summary changes that a publication hands back
// to the queue: a batch of collisions may queue thousands at once, and its
// room is let go instead of kept.
constexpr std::size_t kKeptChangeRoom = 64;

std::unexpected<SessionRegistryError> poisoned() { return std::unexpected(SessionRegistryError::LockPoisoned); }

}  // namespace

void refresh_mode_copies(TerminalIdentity& identity) {
  identity.mode_error = (identity.user_mode & kModeError) != 0;
  identity.mode_level = (identity.user_mode & kModeLevel) != 0;
  identity.mode_kill = (identity.user_mode & kModeKill) != 0;
  identity.mode_cloak = (identity.user_mode & kModeCloak) != 0;
  identity.mode_mfriend = (identity.user_mode & kModeMfriend) != 0;
  if (identity.mode_wallop != 2) identity.mode_wallop = (identity.user_mode & kModeWallop) != 0 ? 1 : 0;
}

runtime::SteadyTime SessionRegistry::Impl::steady_now() const {
  return clock ? clock->now() : std::chrono::steady_clock::now();
}

std::uint64_t SessionRegistry::Impl::unix_now() const {
  auto now = clock ? clock->system_now() : std::chrono::system_clock::now();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SessionRegistry::SessionRegistry(RegistryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->database_context = std::move(options.database);
  impl_->clock = options.clock;
  impl_->share_index = std::move(options.share_index);
  impl_->console_link_password = make_secret(persistence::kDefaultConsoleLinkPassword);
  **impl_->lifecycle_sink.lock() = std::move(options.lifecycle_sink);
  auto locked = impl_->state.lock();
  (*locked)->login_rate_window.started = impl_->steady_now();
}

SessionRegistry::~SessionRegistry() {
  // The worker holds only a weak reference; when it dropped the last strong
  // one itself, it must not wait for itself.
  impl_->cleanup_stopping.store(true);
  if (impl_->cleanup_retry_sender) impl_->cleanup_retry_sender->notify();
  if (impl_->cleanup_retry_thread && impl_->cleanup_retry_thread->joinable()) {
    if (impl_->cleanup_retry_thread->get_id() == std::this_thread::get_id()) {
      impl_->cleanup_retry_thread->detach();
    } else {
      impl_->cleanup_retry_thread->join();
    }
  }
}

std::shared_ptr<SessionRegistry> SessionRegistry::create(RegistryOptions options) {
  return std::shared_ptr<SessionRegistry>(new SessionRegistry(std::move(options)));
}

void SessionRegistry::close_lifecycle_sink() {
  auto locked = impl_->lifecycle_sink.lock();
  if (!locked) return;
  auto previous = std::exchange(**locked, nullptr);
  locked->release();
}

std::shared_ptr<OrderedMutex<NoData, LockRank::Admission>> SessionRegistry::admission_lock() const {
  return impl_->admission_lock;
}

void SessionRegistry::set_console_link_password(SharedSecret password) {
  std::lock_guard lock(impl_->console_link_password_mutex);
  impl_->console_link_password = std::move(password);
}

SharedSecret SessionRegistry::console_link_password() const {
  std::lock_guard lock(impl_->console_link_password_mutex);
  return impl_->console_link_password;
}

std::shared_ptr<ShareIndex> SessionRegistry::share_index() const { return impl_->share_index; }

// ---- lookup primitives ----

TerminalList* terminals_of_name(GuardedState& state, std::string_view name_key) {
  auto it = state.name_index.find(name_key);
  return it == state.name_index.end() ? nullptr : &it->second;
}

TerminalEntry* find_terminal_by_key(GuardedState& state, const SessionKey& key) {
  auto* node = state.session_index.find(key.session_id);
  if (node == nullptr) return nullptr;
  for (auto& entry : node->second) {
    if (entry.key() == key) return &entry;
  }
  return nullptr;
}

TerminalEntry* find_terminal_by_id(GuardedState& state, const SessionId& session_id) {
  auto* node = state.session_index.find(session_id);
  if (node == nullptr) return nullptr;
  for (auto& entry : node->second) {
    if (entry.key().session_id == session_id) return &entry;
  }
  return nullptr;
}

bool all_open_terminals_flagged(GuardedState& state, std::string_view name_key, std::uint64_t category_mask) {
  auto* list = terminals_of_name(state, name_key);
  return list && all_open_terminals_flagged(*list, category_mask);
}

bool all_open_terminals_flagged(const TerminalList& list, std::uint64_t category_mask) {
  bool any = false;
  for (const auto& entry : list) {
    if (!entry.committed() || !entry.state->is_open()) continue;
    any = true;
    if ((entry.state->identity().user_mode & category_mask) == 0) return false;
  }
  return any;
}

bool any_terminal_ignores(GuardedState& state, std::string_view name_key, std::string_view other_key) {
  auto* list = terminals_of_name(state, name_key);
  return list && any_terminal_ignores(*list, other_key);
}

bool any_terminal_ignores(const TerminalList& list, std::string_view other_key) {
  for (const auto& entry : list) {
    if (!entry.committed() || !entry.state->ignore_list) continue;
    const auto& names = *entry.state->ignore_list;
    if (std::find(names.begin(), names.end(), other_key) != names.end()) return true;
  }
  return false;
}

TerminalEntry* preferred_terminal_of_name(GuardedState& state, std::string_view name_key) {
  auto* list = terminals_of_name(state, name_key);
  return list ? preferred_terminal(*list) : nullptr;
}

TerminalEntry* preferred_terminal(TerminalList& list) {
  if (list.empty()) return nullptr;
  TerminalEntry* live = nullptr;
  TerminalEntry* committed = nullptr;
  for (auto& entry : list) {
    if (!entry.committed()) continue;
    if (!entry.closing && entry.state->identity().data_port != 0) return &entry;
    if (!entry.closing && !live) live = &entry;
    if (!committed) committed = &entry;
  }
  if (live) return live;
  if (committed) return committed;
  return &list.front();
}

SessionSummary make_session_summary(const TerminalState& terminal) {
  const auto& identity = terminal.identity();
  return SessionSummary{.nick = identity.nick,
                        .client_info = identity.client_info,
                        .session_id = terminal.key_copy.session_id,
                        .login_value = identity.login_value,
                        .level = identity.level,
                        .peer_address = terminal.peer_address,
                        .cloaked = identity.cloaked,
                        .link_speed = identity.link_speed};
}

SummaryUpsert summary_upsert(std::string_view name_key, const TerminalState& terminal) {
  return SummaryUpsert{
      SummaryHandle::make(name_key, make_session_summary(terminal), terminal.key_copy.generation)};
}

RecipientRecord copy_recipient_record(const TerminalState& terminal) {
  return RecipientRecord{terminal.login, terminal.open_flag(), terminal.egress, terminal.close_signal(),
                         terminal.key_copy};
}

// ---- publication ----

RegistryResult<std::uint64_t> SessionRegistry::Impl::publish_after(RegistryLock::Guard& guard) {
  std::uint64_t target = guard->current_version;
  guard->queued_version = std::max(guard->queued_version, target);
  RegistryResult<std::uint64_t> reached = 0;
  if (guard->publisher_active) {
    guard.release();
    reached = await_summary_publication(target);
  } else {
    // This changer publishes: it takes the pending changes in the lock take
    // that queued them, and once its loop has run dry every change up to the
    // target is published, so it has nothing to wait for.
    guard->publisher_active = true;
    auto base = guard->published;
    auto changes = std::exchange(guard->pending_changes, {});
    const std::uint64_t version = guard->current_version;
    guard.release();
    reached = publish_session_summaries(std::move(base), std::move(changes), version);
  }
  // Every changer sends what its publication made due, its own event and
  // any held behind it, before it answers.
  if (reached) send_due_lifecycle_events();
  return reached;
}

RegistryResult<std::uint64_t> SessionRegistry::Impl::publish_session_summaries(
    std::shared_ptr<const PublishedSummaries> base, std::vector<SummaryChange> changes, std::uint64_t version) {
  for (;;) {
    auto next = PublishedSummaries::changed(std::move(base), changes);
    // The list's room goes back to the queue of pending changes, so that the
    // next change queued (a login's or a logout's one) allocates nothing.
    changes.clear();
    auto locked = state.lock();
    if (!locked) return poisoned();
    auto& guard = *locked;
    // The map this replaces is let go after the lock: when no reader holds
    // it, its release (a handle per group and the block) is the last of it.
    std::shared_ptr<const PublishedSummaries> replaced = std::exchange(guard->published, std::move(next));
    guard->published_version = version;
    published_hint.store(version, std::memory_order_release);
    const bool done = guard->pending_changes.empty();
    if (done) {
      guard->publisher_active = false;
      if (guard->pending_changes.capacity() == 0 && changes.capacity() <= kKeptChangeRoom) {
        guard->pending_changes.swap(changes);
      }
    } else {
      // Changes queued meanwhile go out in the next pass, taken in this
      // same lock take; the queue keeps this pass's room.
      base = guard->published;
      if (changes.capacity() > kKeptChangeRoom) changes = {};
      changes.swap(guard->pending_changes);
      version = guard->current_version;
    }
    guard.release();
    // Waiters re-check their target under the lock; waking them after it
    // is released spares them a wake-up into a held lock.
    publication_signal.notify_all();
    replaced.reset();
    if (done) return version;
  }
}

RegistryResult<std::uint64_t> SessionRegistry::Impl::await_summary_publication(std::uint64_t target) {
  // A publisher's pass takes microseconds: waiting that long for it costs
  // less than a sleep and the wake-up that ends it.
  for (int round = 0; round < support::kBriefRetryRounds; ++round) {
    if (published_hint.load(std::memory_order_acquire) >= target) break;
    for (int pause = 0; pause < support::kPausesPerRetry; ++pause) support::pause_before_retry();
  }
  auto locked = state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  std::uint64_t waits = 0;
  while (guard->published_version < target) {
    if (!guard.wait_for(publication_signal, kPublicationPoll)) return poisoned();
    ++waits;
    if (waits % kSlowWaitEvery == 0) {
      write_event_line_formatted("BRELLIX_SNAPSHOT_WAIT_SLOW secs={} target={} current={} publisher_active={}",
                                      waits / 20, target, guard->published_version,
                                      guard->publisher_active ? "true" : "false");
    }
  }
  return guard->published_version;
}

// ---- lifecycle events in change order ----

void SessionRegistry::Impl::hold_lifecycle_event(std::uint64_t after_version, LifecyclePermit permit,
                                                  LifecycleEvent event) {
  std::lock_guard outbox(lifecycle_outbox_mutex);
  lifecycle_outbox.push_back(HeldLifecycleEvent{after_version, std::move(permit), std::move(event)});
}

RegistryResult<void> SessionRegistry::Impl::send_lifecycle_event_in_order(LifecyclePermit permit,
                                                                          LifecycleEvent event) {
  {
    auto locked = state.lock();
    if (!locked) return poisoned();
    hold_lifecycle_event((*locked)->queued_version, std::move(permit), std::move(event));
  }
  // Not yet due: the changer whose publication it waits for sends it.
  send_due_lifecycle_events();
  return {};
}

void SessionRegistry::Impl::send_due_lifecycle_events() {
  lifecycle_send_requests.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    std::unique_lock sender(lifecycle_sender_mutex, std::try_to_lock);
    // The sender takes this request before it stops (it checks for requests
    // after letting the mutex go).
    if (!sender.owns_lock()) return;
    while (lifecycle_send_requests.exchange(0, std::memory_order_acq_rel) != 0) {
      const std::uint64_t published = published_hint.load(std::memory_order_acquire);
      for (;;) {
        std::optional<HeldLifecycleEvent> due;
        {
          std::lock_guard outbox(lifecycle_outbox_mutex);
          if (lifecycle_outbox.empty() || lifecycle_outbox.front().after_version > published) break;
          due.emplace(std::move(lifecycle_outbox.front()));
          lifecycle_outbox.pop_front();
        }
        std::move(due->permit).send(std::move(due->event));
      }
    }
    sender.unlock();
    if (lifecycle_send_requests.load(std::memory_order_acquire) == 0) return;
  }
}

// ---- listed terminals ----

namespace {

// Whether an entry of `list` other than `entry` is listed.
bool other_listed(const TerminalList& list, const TerminalEntry& entry) {
  return std::any_of(list.begin(), list.end(),
                     [&](const TerminalEntry& other) { return &other != &entry && other.listed; });
}

}  // namespace

void list_terminal(GuardedState& state, const TerminalList& list, TerminalEntry& entry) {
  if (entry.listed) return;
  if (!other_listed(list, entry)) ++state.listed_users;
  ++state.listed_terminals;
  entry.listed = true;
}

void unlist_terminal(GuardedState& state, const TerminalList& list, TerminalEntry& entry) {
  if (!entry.listed) return;
  if (!other_listed(list, entry)) --state.listed_users;
  --state.listed_terminals;
  entry.listed = false;
}

// ---- reservation ----

namespace {

RegistryResult<SessionKey> take_generation(GuardedState& state, const SessionId& id) {
  if (state.session_index.contains(id)) return std::unexpected(SessionRegistryError::SessionIdInUse);
  if (state.generation_counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(SessionRegistryError::GenerationExhausted);
  }
  return SessionKey{id, state.generation_counter++};
}

TerminalEntry reserved_entry(const SessionKey& key) { return TerminalEntry(key); }

}  // namespace

RegistryResult<SessionKey> SessionRegistry::reserve_session_name(std::string name_key, const SessionId& id) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  if (guard->name_index.contains(name_key)) return std::unexpected(SessionRegistryError::UsernameUnavailable);
  auto key = take_generation(*guard, id);
  if (!key) return key;
  TerminalList list;
  list.push_back(reserved_entry(*key));
  auto placed = guard->name_index.emplace(std::move(name_key), std::move(list)).first;
  guard->session_index.insert(id, &*placed);
  ++guard->current_version;
  return key;
}

RegistryResult<SessionKey> SessionRegistry::reserve_additional_terminal(std::string name_key, const SessionId& id) {
  {
    auto locked = impl_->state.lock();
    if (!locked) return poisoned();
    auto& guard = *locked;
    auto* list = terminals_of_name(*guard, name_key);
    if (list) {
      bool any_committed = false;
      for (const auto& entry : *list) {
        if (!entry.committed()) continue;
        any_committed = true;
        const auto& identity = entry.state->identity();
        if (!identity.account_id || identity.level == kLevelConsole) {
          return std::unexpected(SessionRegistryError::UsernameUnavailable);
        }
      }
      if (!any_committed) return std::unexpected(SessionRegistryError::UsernameUnavailable);
      auto key = take_generation(*guard, id);
      if (!key) return key;
      guard->session_index.insert(id, &*guard->name_index.find(name_key));
      list->push_back(reserved_entry(*key));
      ++guard->current_version;
      return key;
    }
  }
  return reserve_session_name(std::move(name_key), id);
}

RegistryResult<bool> SessionRegistry::mark_reservation_proven(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || entry->closing) return false;
  entry->proven = true;
  return true;
}

RegistryResult<SessionKey> SessionRegistry::take_over_unproven_name(std::string name_key, const SessionId& id) {
  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  if (auto* list = terminals_of_name(*guard, name_key)) {
    const bool kept = std::any_of(list->begin(), list->end(),
                                  [](const TerminalEntry& entry) { return entry.committed() || entry.proven; });
    if (kept) return std::unexpected(SessionRegistryError::UsernameUnavailable);
    // Only reserved entries: each login finds its entry gone at its next
    // step, and its own removal then finds nothing to remove.
    for (auto& entry : *list) {
      entry.mark_not_open();
      guard->session_index.erase(entry.key().session_id);
    }
    guard->name_index.erase(guard->name_index.find(name_key));
    ++guard->current_version;
  }
  auto key = take_generation(*guard, id);
  if (!key) return key;
  TerminalList list;
  list.push_back(reserved_entry(*key));
  list.back().proven = true;
  auto placed = guard->name_index.emplace(std::move(name_key), std::move(list)).first;
  guard->session_index.insert(id, &*placed);
  ++guard->current_version;
  return key;
}

// ---- admission ----

RegistryResult<OpenFlag> SessionRegistry::commit_session(const SessionKey& key, LoginRecord login,
                                                         TerminalEgress egress, AdmissionOptions options) {
  auto admission = impl_->admission_lock->lock();
  if (!admission) return poisoned();
  auto privileged = impl_->privileged_change_lock.lock();
  if (!privileged) return poisoned();

  auto locked = impl_->state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto* indexed = guard->session_index.find(key.session_id);
  if (indexed == nullptr) return std::unexpected(SessionRegistryError::ReservationNotFound);
  // The reservation's name node: its key must be the login's, and its list
  // is the user's terminals.
  auto& [user_key, user_terminals] = *indexed;
  if (!is_name_key_of(login.identity.nick, user_key)) {
    return std::unexpected(SessionRegistryError::IdentityUsernameMismatch);
  }

  if (options.per_address_limit &&
      source_ip_at_connection_limit(*guard, options.peer_address, *options.per_address_limit)) {
    return std::unexpected(SessionRegistryError::ConnectionLimitReached);
  }

  std::optional<LifecyclePermit> permit;
  {
    auto sink = impl_->lifecycle_sink.lock();
    if (!sink) return poisoned();
    if (**sink && options.reported) {
      permit = (**sink)->try_reserve();
      if (!permit) return std::unexpected(SessionRegistryError::LifecycleBackpressure);
    }
  }

  TerminalList* list = &user_terminals;
  TerminalEntry* entry = nullptr;
  for (auto& candidate : *list) {
    if (candidate.key() == key) entry = &candidate;
  }
  if (!entry) return std::unexpected(SessionRegistryError::ReservationNotFound);
  if (entry->committed()) return std::unexpected(SessionRegistryError::AlreadyCommitted);

  const TerminalEntry* first_other = nullptr;
  for (const auto& other : *list) {
    if (&other == entry || !other.committed()) continue;
    const auto& identity = other.state->identity();
    if (!login.identity.account_id || login.identity.level == kLevelConsole || !identity.account_id ||
        *identity.account_id != *login.identity.account_id || identity.level == kLevelConsole) {
      return std::unexpected(SessionRegistryError::UsernameUnavailable);
    }
    if (!first_other) first_other = &other;
  }
  // The user's totals follow from its first terminal; both at their
  // defaults, there is nothing to copy (and no block to make).
  if (first_other && (first_other->state->login.transfers.held() || login.transfers.held())) {
    const auto& other = *first_other->state->login.transfers;
    auto& transfers = login.transfers.edit();
    transfers.total_uploads = other.total_uploads;
    transfers.total_downloads = other.total_downloads;
  }

  if (options.login_rate_mode) {
    auto& window = guard->login_rate_window;
    roll_login_rate_window(window, impl_->steady_now());
    if (*options.login_rate_mode && window.count >= options.login_rate_limit) {
      return std::unexpected(SessionRegistryError::NewLoginRateLimitReached);
    }
    ++window.count;
  }

  bool first_terminal = first_other == nullptr;
  LoginRecord event_login = login;
  egress.mark_open(!entry->shut_before_commit);
  OpenFlag liveness = egress.open_flag();
  // No ignore list until the first change makes one: every reader takes an
  // absent list for an empty one. The list's word holds the cookie.
  IgnoreList ignore_list;
  if (options.authorization_cookie) ignore_list = IgnoreList::with_cookie(std::move(*options.authorization_cookie));
  entry->state.emplace(TerminalState{
      std::move(login), std::move(egress), std::move(ignore_list), key, impl_->unix_now(), 0, 0, options.peer_address,
      options.commit_flag_a, options.commit_flag_b, false, first_terminal});
  entry->password = HeldSecret(options.password);

  list_terminal(*guard, *list, *entry);
  guard->pending_changes.push_back(summary_upsert(user_key, *entry->state));
  ++guard->current_version;
  const std::uint64_t version = guard->current_version;
  if (permit) {
    impl_->hold_lifecycle_event(version, std::move(*permit),
                                SessionPresenceEvent{key, std::move(event_login), options.peer_address, true,
                                                     first_terminal, {}});
  }
  // The terminal is in the table: the next admission may decide against
  // it. Building the summaries and sending the event need neither lock, and
  // the held event keeps its place among the others whoever sends it.
  privileged->release();
  admission->release();
  auto published = impl_->publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return liveness;
}

namespace {

// Takes the terminal out of the directory; with `admission`, lets that lock
// go once the table has changed, before the summaries are published (which
// no admission decision reads).
RegistryResult<bool> withdraw_entry(SessionRegistry::Impl& impl, const SessionKey& key,
                                    AdmissionLock::Guard* admission) {
  auto locked = impl.state.lock();
  if (!locked) return poisoned();
  auto& guard = *locked;
  auto* entry = find_terminal_by_key(*guard, key);
  if (!entry) return false;
  entry->mark_not_open();
  if (!entry->listed) return true;
  auto& node = *guard->session_index.find(key.session_id);
  const std::string_view user_key = node.first;
  unlist_terminal(*guard, node.second, *entry);
  ++guard->current_version;
  guard->pending_changes.emplace_back(std::in_place_type<SummaryRemove>, std::string(user_key), key.session_id);
  if (admission) admission->release();
  auto published = impl.publish_after(guard);
  if (!published) return std::unexpected(published.error());
  return true;
}

}  // namespace

RegistryResult<bool> SessionRegistry::withdraw_terminal(const SessionKey& key) {
  return withdraw_entry(*impl_, key, nullptr);
}

RegistryResult<bool> SessionRegistry::withdraw_terminal_guarded(const SessionKey& key) {
  auto admission = impl_->admission_lock->lock();
  if (!admission) return poisoned();
  return withdraw_entry(*impl_, key, &*admission);
}

std::optional<CloseMark> SessionRegistry::read_terminal_close_mark(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return std::nullopt;
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry || !entry->rare) return std::nullopt;
  return entry->rare->close_mark;
}

void SessionRegistry::clear_terminal_close_mark(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return;
  auto* entry = find_terminal_by_key(**locked, key);
  if (entry && entry->rare) entry->rare->close_mark.reset();
}

bool SessionRegistry::set_terminal_close_mark(const SessionKey& key, CloseMark mark) {
  auto locked = impl_->state.lock();
  if (!locked) return false;
  auto* entry = find_terminal_by_key(**locked, key);
  if (!entry) return false;
  entry->rare_parts().close_mark = mark;
  return true;
}

void SessionRegistry::mark_ping_answered(const SessionKey& key) {
  std::vector<PongWaiter> waiters;
  {
    auto locked = impl_->state.lock();
    if (!locked) return;
    auto* entry = find_terminal_by_key(**locked, key);
    if (!entry) return;
    entry->ping_answered = true;
    if (entry->rare) waiters.swap(entry->rare->pong_waiters);
  }
  for (auto& waiter : waiters) (void)waiter->send(std::monostate{});
}

std::optional<runtime::OneshotReceiver<std::monostate>> SessionRegistry::await_pong(const SessionKey& key) {
  auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
  auto waiter = std::make_shared<runtime::OneshotSender<std::monostate>>(std::move(sender));
  {
    auto locked = impl_->state.lock();
    if (!locked) return std::nullopt;
    auto* entry = find_terminal_by_key(**locked, key);
    if (!entry || !entry->committed()) return std::nullopt;
    auto& pong_waiters = entry->rare_parts().pong_waiters;
    std::erase_if(pong_waiters, [](const PongWaiter& w) { return w->is_closed(); });
    pong_waiters.push_back(std::move(waiter));
  }
  return std::move(receiver);
}

bool SessionRegistry::record_successor_ports(const SessionKey& key, std::uint16_t new_peer_port,
                                             std::uint16_t new_local_port) {
  return set_terminal_close_mark(key, ghost_kill_close_mark(new_peer_port, new_local_port));
}

RegistryResult<SessionKey> SessionRegistry::claim_reclaimed_name(
    std::string_view name, const SessionId& id, const std::function<bool(std::string_view)>& taken_elsewhere) {
  auto admission = impl_->admission_lock->lock();
  if (!admission) return poisoned();
  if (taken_elsewhere && taken_elsewhere(name)) return std::unexpected(SessionRegistryError::UsernameUnavailable);
  return reserve_session_name(name_key(name), id);
}

bool SessionRegistry::ping_answered(const SessionKey& key) {
  auto locked = impl_->state.lock();
  if (!locked) return false;
  auto* entry = find_terminal_by_key(**locked, key);
  return entry && entry->ping_answered;
}

}  // namespace brellix::registry

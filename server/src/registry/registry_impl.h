// Inside the session registry: the guarded state and the locks. Only the
// registry's own sources include this file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "registry/compact_text.h"
#include "registry/keyed_hash.h"
#include "registry/ordered_mutex.h"
#include "registry/published_summaries.h"
#include "registry/session_registry.h"
#include "registry/terminal_list.h"
#include "runtime/queue.h"
#include "runtime/wakeup.h"

namespace brellix::registry {

struct LoginRateWindow {
  std::uint64_t count = 0;
  runtime::SteadyTime started;
};

// The name index's key equality: a stored name key against any text, so
// that a look-up by a string or a view makes no key of its own.
struct NameKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The name index's hash: the keyed hash of the name key. It never fails, so
// the index keeps no hash beside each key (the standard map caches one only
// for a hash that may throw): a look-up hashes again the one or two names of
// the bucket it walks, and a growth every name, where each node would
// otherwise carry a word of its own.
struct NameIndexHash {
  using is_transparent = void;
  KeyedHash keyed;
  std::size_t operator()(std::string_view text) const noexcept { return keyed(text); }
  std::size_t operator()(const std::string& text) const noexcept { return keyed(std::string_view(text)); }
  std::size_t operator()(const CompactText& text) const noexcept { return keyed(text.view()); }
};

// Name key -> the user's terminals. Every user online keeps one node, so its
// key is a compact text (16 bytes, in place up to 15, as most name keys
// are) rather than a string's 32.
using NameIndex = std::unordered_map<CompactText, TerminalList, NameIndexHash, NameKeyEqual>;
static_assert(std::is_nothrow_invocable_v<const NameIndexHash&, const CompactText&>,
              "a hash that may throw has the index cache it in every node");

// Session id -> its entry's node in the name index (the user key and the
// list), which does not move while the node lives, so that a look-up by
// session id hashes the id alone. Every logged-in terminal keeps one slot:
// the id's two halves folded into one word beside the node's pointer, in one
// flat table, 16 bytes a slot where a node of its own took 48 and its bucket
// 8 more. The ids are the server's own random draws, so two live ids that
// fold alike do not happen in practice; should one come, it is refused as a
// reused id is (`contains`), so a fold names one terminal at a time.
// Every entry's id leaves this index by the time its list's node leaves the
// name index, and an id is indexed only once its list's node is in place.
class SessionIndex {
 public:
  using Node = NameIndex::value_type;

  // The node whose list holds the terminal with id `id`; null when none.
  Node* find(const SessionId& id) const {
    const auto it = slots_.find(session_id_hash(id));
    if (it == slots_.end()) return nullptr;
    for (const auto& entry : it->second->second) {
      if (entry.key().session_id == id) return it->second;
    }
    return nullptr;
  }
  // Whether `id` (or an id that folds as it does) is indexed.
  bool contains(const SessionId& id) const { return slots_.contains(session_id_hash(id)); }
  // Indexes `id`, which is not (`contains` is false), under `node`.
  void insert(const SessionId& id, Node* node) { slots_.emplace(session_id_hash(id), node); }
  // Takes `id`, an indexed id, out; its node may be gone already.
  void erase(const SessionId& id) { slots_.erase(session_id_hash(id)); }

 private:
  // The folded ids are uniform already.
  struct FoldHash {
    using is_avalanching = void;
    std::size_t operator()(std::uint64_t fold) const { return fold; }
  };
  boost::unordered_flat_map<std::uint64_t, Node*, FoldHash> slots_;
};

struct GuardedState {
  std::vector<SummaryChange> pending_changes;
  LoginRateWindow login_rate_window;
  NameIndex name_index;
  // Watched name key -> the terminals whose hotlist holds it, in the order
  // they listed it, so that a login or logout finds its watchers without
  // walking every terminal. Kept in step by the hotlist changes and by every
  // removal of a terminal entry (forget_hotlist_watches).
  NameMap<std::vector<SessionKey>> hotlist_watchers;
  SessionIndex session_index;
  std::shared_ptr<const PublishedSummaries> published = std::make_shared<const PublishedSummaries>();
  // The committed terminals that are not withdrawn (entries marked `listed`)
  // and the distinct names among them, kept in step by list_terminal and
  // unlist_terminal (the only ways the mark changes), so no count walks the
  // name index.
  std::uint64_t listed_terminals = 0;
  std::uint64_t listed_users = 0;
  std::uint64_t published_version = 1;
  // The newest version whose changes were queued for publication: once
  // `published_version` reaches it, every queued change is out.
  std::uint64_t queued_version = 1;
  std::uint64_t generation_counter = 1;
  std::uint64_t current_version = 1;
  bool publisher_active = false;
};

// A lifecycle event held back until the summaries it follows are published.
struct HeldLifecycleEvent {
  std::uint64_t after_version = 0;
  LifecyclePermit permit;
  LifecycleEvent event;
};

struct CleanupRetryEntry {
  std::chrono::nanoseconds delay;
  runtime::SteadyTime due;
  bool departure_event = true;
};

using AdmissionLock = OrderedMutex<NoData, LockRank::Admission>;
using PrivilegedChangeLock = OrderedMutex<NoData, LockRank::PrivilegedChange>;
using RegistryLock = OrderedMutex<GuardedState, LockRank::Registry>;
using SinkLock = OrderedMutex<std::shared_ptr<SessionLifecycleSink>, LockRank::LifecycleSink>;

struct SessionRegistry::Impl {
  std::optional<DatabaseContext> database_context;
  std::shared_ptr<AdmissionLock> admission_lock = std::make_shared<AdmissionLock>();
  std::shared_ptr<ShareIndex> share_index;  // set at construction, then only read
  std::mutex console_link_password_mutex;
  SharedSecret console_link_password;  // guarded by console_link_password_mutex
  RegistryLock state;
  SinkLock lifecycle_sink;
  std::condition_variable publication_signal;
  // How long a wait for a publication sleeps before it checks again.
  static constexpr std::chrono::milliseconds kPublicationPoll{50};
  PrivilegedChangeLock privileged_change_lock;
  const runtime::Clock* clock = nullptr;

  // Lifecycle events in the order of the registry changes they report:
  // queued under the registry lock (so in version order), each sent once the
  // summaries of its version are published. A changer publishes and sends
  // with the admission and privileged-change locks already let go, so two
  // changers may finish in either order; sending from this queue, in its
  // order, keeps the events in the order the changes were made. The queue is
  // guarded by `lifecycle_outbox_mutex` (held only to add or take one entry;
  // taken under the registry lock or alone). One changer at a time sends,
  // the one holding `lifecycle_sender_mutex` (only ever tried, never waited
  // for); a changer that finds it held leaves a request in
  // `lifecycle_send_requests`, which the sender honours before it stops.
  std::mutex lifecycle_outbox_mutex;
  std::deque<HeldLifecycleEvent> lifecycle_outbox;
  std::mutex lifecycle_sender_mutex;
  std::atomic<std::uint64_t> lifecycle_send_requests{0};
  // `published_version` as the last publication left it, read without the
  // registry lock: by the sender of held events, and by a changer that waits
  // briefly for its publication before it sleeps (re-checked under the lock).
  std::atomic<std::uint64_t> published_hint{1};

  // Cleanup retry worker; lock order: thread, sender, schedule. Used even
  // after a holder failed (plain mutexes).
  std::mutex cleanup_retry_schedule_mutex;
  std::unordered_map<SessionKey, CleanupRetryEntry, KeyedHash> cleanup_retry_schedule;
  std::mutex cleanup_retry_sender_mutex;
  std::optional<runtime::Wakeup> cleanup_retry_sender;
  std::mutex cleanup_retry_thread_mutex;
  std::optional<std::thread> cleanup_retry_thread;
  std::shared_ptr<std::atomic<bool>> cleanup_retry_finished;
  std::atomic<bool> cleanup_stopping{false};

  runtime::SteadyTime steady_now() const;
  std::uint64_t unix_now() const;

  // The publication step of a changer that has queued its changes under the
  // registry lock: notes the target and releases the lock; when no one else
  // publishes it becomes the publisher (taking the pending changes before the
  // release), otherwise it waits until the active publisher reached the target.
  // Then sends the lifecycle events held until a version now published.
  // Answers the published version reached, at least the target.
  RegistryResult<std::uint64_t> publish_after(RegistryLock::Guard& guard);
  // Publishes `changes` over `base` as `version`, then whatever was queued
  // meanwhile, until nothing is pending; the caller is the active publisher.
  RegistryResult<std::uint64_t> publish_session_summaries(std::shared_ptr<const PublishedSummaries> base,
                                                          std::vector<SummaryChange> changes, std::uint64_t version);
  RegistryResult<std::uint64_t> await_summary_publication(std::uint64_t target);

  // Queues `event` to go out once version `after_version` is published; the
  // caller holds the registry lock (`state`).
  void hold_lifecycle_event(std::uint64_t after_version, LifecyclePermit permit, LifecycleEvent event);
  // Queues `event` behind every change already queued for publication (the
  // registry lock is taken here; the caller holds none of its rank or later)
  // and sends whatever is due.
  RegistryResult<void> send_lifecycle_event_in_order(LifecyclePermit permit, LifecycleEvent event);
  // Sends, in queue order, the held events whose version is published, now
  // or (when another changer is sending) by that sender before it stops.
  void send_due_lifecycle_events();
};

// Marks `entry` (one of `list`, its name's entries) listed or not, keeping
// the counts of listed terminals and users; the caller holds the registry
// lock. Marking an entry already so marked changes nothing. An entry is
// unlisted before it leaves its list.
void list_terminal(GuardedState& state, const TerminalList& list, TerminalEntry& entry);
void unlist_terminal(GuardedState& state, const TerminalList& list, TerminalEntry& entry);

// Lookup primitives; the caller holds the registry lock.
TerminalEntry* find_terminal_by_key(GuardedState& state, const SessionKey& key);
TerminalEntry* find_terminal_by_id(GuardedState& state, const SessionId& id);
TerminalEntry* preferred_terminal_of_name(GuardedState& state, std::string_view name_key);
// The same choice among one name's entries, for a caller that found them.
TerminalEntry* preferred_terminal(TerminalList& list);
TerminalList* terminals_of_name(GuardedState& state, std::string_view name_key);
// The brief of a committed terminal (with whether another live terminal of
// its user exists), or none. When given, `user_key` is pointed at the key of
// the terminal's node in the name index (its nick's name key), which stays
// while the lock is held, and `listed` is set to whether the terminal is
// still listed (not withdrawn).
std::optional<SessionBrief> brief_of_terminal(GuardedState& state, const SessionKey& key,
                                              std::string_view* user_key = nullptr, bool* listed = nullptr);
// Copies of the name's committed terminals, in the name index's order.
std::vector<SessionSnapshot> copy_committed_terminals(GuardedState& state, std::string_view name_key);
// Whether the name has an open committed terminal and every such terminal
// has a bit of `category_mask` set in its user mode.
bool all_open_terminals_flagged(GuardedState& state, std::string_view name_key, std::uint64_t category_mask);
bool all_open_terminals_flagged(const TerminalList& list, std::uint64_t category_mask);
// Whether a committed terminal of the name ignores `other_key`'s user.
bool any_terminal_ignores(GuardedState& state, std::string_view name_key, std::string_view other_key);
bool any_terminal_ignores(const TerminalList& list, std::string_view other_key);
// Drops the terminal's hotlist from the watcher index; called under the
// registry lock before its entry leaves the name index.
void forget_hotlist_watches(GuardedState& state, const TerminalEntry& entry);

SessionSummary make_session_summary(const TerminalState& terminal);
SummaryUpsert summary_upsert(std::string_view name_key, const TerminalState& terminal);
RecipientRecord copy_recipient_record(const TerminalState& terminal);

bool source_ip_at_connection_limit(const GuardedState& state, const PeerAddress& address, std::uint64_t limit);
void roll_login_rate_window(LoginRateWindow& window, runtime::SteadyTime now);

}  // namespace brellix::registry

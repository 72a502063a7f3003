// The session registry: the one in-memory table of the local online
// terminals. A login reserves its name and SessionId, is committed into the
// reserved entry once its checks pass, is withdrawn when its connection ends
// and is removed by the session cleanup (session_cleanup.h). Every change
// that a summary shows is published: the changer queues it, one caller at a
// time folds the queue into a fresh immutable map, and the changer returns
// only once the published version has reached its change.
//
// Everyone (session engine, listener, command executor, handlers, links,
// administration) shares one handle and receives copies, never references
// into the table.
// Thread safety: every operation may be called from any thread. Locks,
// outermost first: admission lock, privileged-change lock, registry lock,
// lifecycle-sink lock (ordered_mutex.h). Each is held for a short section
// without waiting, except that the commit holds the first two across its
// publication wait. A lock found poisoned answers LockPoisoned for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/account_store.h"
#include "registry/lifecycle_sink.h"
#include "registry/ordered_mutex.h"
#include "registry/published_summaries.h"
#include "registry/registry_error.h"
#include "registry/session_key.h"
#include "registry/terminal.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "protocol/text_payload.h"

namespace brellix::registry {

class ShareIndex;

template <typename T>
using RegistryResult = std::expected<T, SessionRegistryError>;

// What the caller of `commit_session` supplies besides the login record.
struct AdmissionOptions {
  SharedSecret password;
  PeerAddress peer_address;
  std::optional<AuthorizationCookie> authorization_cookie;
  std::uint8_t commit_flag_a = 0;
  std::uint8_t commit_flag_b = 0;
  // Present: at most this many terminals below Moderator per address.
  std::optional<std::uint64_t> per_address_limit;
  std::uint64_t login_rate_limit = 0;
  // Absent: not counted; false: counted, never refused; true: refused at the limit.
  std::optional<bool> login_rate_mode;
  // False: the commit sends no session-started event (the console user the
  // server starts with, which is there before anyone reads the events).
  bool reported = true;
};

struct RegistryOptions {
  std::optional<DatabaseContext> database = std::nullopt;
  // The clock of the login rate window and the login time; null: the system's.
  const runtime::Clock* clock = nullptr;
  // The share store's reader (registry/share_index.h); null: no share
  // store, and summaries and link records carry no share counts.
  std::shared_ptr<ShareIndex> share_index = nullptr;
  // Where logins, logouts and privileged changes go (lifecycle_sink.h);
  // null: the changes apply at once and nobody is told of them.
  std::shared_ptr<SessionLifecycleSink> lifecycle_sink = nullptr;
};

// `summarize_session`'s answer.
struct LevelAndCloak {
  UserLevel level = 0;
  bool cloaked = false;
};

struct SessionBrief {
  UserLevel level = 0;
  std::string nick;
  SessionKey key;
  std::uint64_t login_time = 0;
  std::uint16_t data_port = 0;
  std::optional<std::uint32_t> login_value;
  bool mode_error = false;
  bool muzzled = false;
  std::uint8_t commit_flag_a = 0;
  // False when the pass that made the brief found no other live terminal of
  // the same user, so copies for siblings need no second look; a brief made
  // without that pass keeps true.
  bool may_have_siblings = true;
};

struct UserCloseSignal {
  SessionKey key;
  std::optional<CloseSignal> close_signal;  // none for a reserved entry
};



class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
 public:
  struct Impl;

  static std::shared_ptr<SessionRegistry> create(RegistryOptions options = {});
  ~SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Drops the lifecycle sink for good (the service is stopping): its queue
  // closes once the slots already reserved are filled or dropped, and later
  // changes apply as without a sink. A poisoned sink lock keeps it.
  void close_lifecycle_sink();
  // The index given at construction; null when none was.
  std::shared_ptr<ShareIndex> share_index() const;
  // The password text that link records carry for the console user: the
  // console settings' link password, set at start and on every change
  // (until then the default of persistence/accounts/console_link_password.h).
  void set_console_link_password(SharedSecret password);
  SharedSecret console_link_password() const;

  // Name reservation. `reserve_session_name` for a name nobody holds;
  // `reserve_additional_terminal` also lets a registered user who is online
  // take one more terminal. Callers of the second hold the admission lock.
  RegistryResult<SessionKey> reserve_session_name(std::string name_key, const SessionId& id);
  RegistryResult<SessionKey> reserve_additional_terminal(std::string name_key, const SessionId& id);
  // A login's password was proved (or it needed none): its reserved entry
  // can no longer be taken over. False when the entry is gone, taken over
  // by another login that proved its password first.
  RegistryResult<bool> mark_reservation_proven(const SessionKey& key);
  // For a login that has proved its password, under the admission lock: a
  // name held only by reserved entries whose logins have not proved theirs
  // is taken from them (those entries are dropped; their logins find them
  // gone) and reserved for `id`, already proven. Any committed or proven
  // entry keeps the name: UsernameUnavailable.
  RegistryResult<SessionKey> take_over_unproven_name(std::string name_key, const SessionId& id);

  // Admission: fills the reserved entry, publishes its summary and sends the
  // session-started event. Answers the terminal's liveness flag.
  RegistryResult<OpenFlag> commit_session(const SessionKey& key, LoginRecord login, TerminalEgress egress,
                                          AdmissionOptions options);

  // The start of a terminal's end: out of the directory and the summaries,
  // its open flag false. False when no such terminal is registered.
  RegistryResult<bool> withdraw_terminal(const SessionKey& key);
  // The same under the admission lock (the session engine's call).
  RegistryResult<bool> withdraw_terminal_guarded(const SessionKey& key);

  // The session engine's own marks; nothing when the terminal is gone or a
  // lock is poisoned.
  std::optional<CloseMark> read_terminal_close_mark(const SessionKey& key);
  void clear_terminal_close_mark(const SessionKey& key);
  bool set_terminal_close_mark(const SessionKey& key, CloseMark mark);
  // Also completes every pong waiter of the terminal.
  void mark_ping_answered(const SessionKey& key);
  bool ping_answered(const SessionKey& key);
  // A waiter completed at the terminal's next answered ping and dropped
  // when the terminal leaves; nothing when it is gone or a lock is poisoned.
  std::optional<runtime::OneshotReceiver<std::monostate>> await_pong(const SessionKey& key);
  // Notes on a terminal that a ghost kill closes it for a new connection
  // with these ports (`ghost_kill_close_mark`); false when it is gone.
  bool record_successor_ports(const SessionKey& key, std::uint16_t new_peer_port, std::uint16_t new_local_port);
  // After a ghost reclaim, under the admission lock: a name still held here,
  // or that `taken_elsewhere` (a linked server's user, a guild peer's) says
  // is taken, is UsernameUnavailable; otherwise a fresh reservation.
  RegistryResult<SessionKey> claim_reclaimed_name(std::string_view name, const SessionId& id,
                                                  const std::function<bool(std::string_view)>& taken_elsewhere);

  // Summaries, snapshots and counts.
  RegistryResult<std::shared_ptr<const PublishedSummaries>> published_summaries();
  RegistryResult<std::vector<SessionSummary>> list_session_summaries();
  RegistryResult<std::optional<SessionSnapshot>> snapshot_session(const SessionKey& key);
  // Whether the live terminal was its user's first when it was committed;
  // nothing when no such terminal is live. The snapshot's `first_terminal`,
  // without copying the rest.
  RegistryResult<std::optional<bool>> is_first_terminal(const SessionKey& key);
  // The live terminal's level and cloak; nothing when no such terminal is
  // live. The snapshot's two fields, without copying the rest.
  RegistryResult<std::optional<LevelAndCloak>> level_and_cloak(const SessionKey& key);
  RegistryResult<std::optional<SessionSnapshot>> snapshot_session_by_name(std::string_view name_key);
  RegistryResult<std::optional<SessionSnapshot>> snapshot_user_terminal(std::string_view name_key,
                                                                        const SessionKey& key);
  RegistryResult<std::vector<UserCloseSignal>> list_user_close_signals(std::string_view name_key);
  RegistryResult<std::uint64_t> count_online_users();
  RegistryResult<std::uint64_t> count_client_users();
  RegistryResult<std::uint64_t> count_terminals();
  RegistryResult<std::uint64_t> name_index_capacity();

  // Lookups on one terminal or one user.
  RegistryResult<std::optional<SessionBrief>> summarize_session(const SessionKey& key);
  RegistryResult<std::vector<SessionSnapshot>> snapshot_user_terminals(std::string_view name_key);
  RegistryResult<std::vector<SessionSnapshot>> snapshot_sibling_terminals(const SessionKey& key);
  RegistryResult<std::optional<std::uint64_t>> user_online_seconds(std::string_view name, std::uint64_t now_unix);
  std::optional<std::string> nick_of_session(const SessionKey& key);
  std::optional<protocol::Encoding> encoding_of_session(const SessionKey& key);
  // Queues one frame without raising the close signal; false when refused.
  bool push_frame_to_session(const SessionKey& key, protocol::SharedBytes frame);

  // Notice recipients: committed, open terminals that pass `wanted`.
  RegistryResult<std::vector<RecipientRecord>> collect_recipients(
      const std::function<bool(const TerminalIdentity&)>& wanted);
  RegistryResult<std::vector<RecipientRecord>> collect_wallop_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_friend_notice_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_client_terminals();
  RegistryResult<std::vector<RecipientRecord>> collect_operator_notice_recipients(std::uint64_t category_mask);
  RegistryResult<std::vector<RecipientRecord>> collect_kill_notice_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_announcement_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_cloak_notice_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_level_notice_recipients();
  RegistryResult<std::vector<RecipientRecord>> collect_muzzle_notice_recipients();
  RegistryResult<bool> user_terminals_all_flagged(std::string_view name_key, std::uint64_t category_mask);

  // The admission lock, shared with the remote-user table.
  std::shared_ptr<OrderedMutex<NoData, LockRank::Admission>> admission_lock() const;

  Impl& impl() { return *impl_; }

 private:
  explicit SessionRegistry(RegistryOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix::registry

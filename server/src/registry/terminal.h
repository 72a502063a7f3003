// The records of one terminal (one logged-in connection): the login record
// that the commit copies in, the terminal state that every snapshot copies,
// the registry entry around it, the published summary, and the copies that
// lookups and notice collectors hand out. Plain values; a copy shares only
// the live handles (the egress, through which the open flag and the close
// signal are reached, the ignore list, the password) and the authorization
// cookie, which never changes once made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "registry/compact_text.h"
#include "registry/keyed_hash.h"
#include "registry/on_first_use.h"
#include "registry/peer_address.h"
#include "registry/secret_bytes.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/clock.h"
#include "protocol/text_payload.h"
#include "runtime/counted_ref.h"

namespace brellix::registry {

using UserLevel = std::uint32_t;
inline constexpr UserLevel kLevelLeech = 0;
inline constexpr UserLevel kLevelUser = 1;
inline constexpr UserLevel kLevelModerator = 2;
inline constexpr UserLevel kLevelAdmin = 3;
inline constexpr UserLevel kLevelElite = 4;
inline constexpr UserLevel kLevelConsole = 5;

using AccountId = std::array<std::uint8_t, 16>;

// User-mode bits: a set bit switches that category of notice off.
inline constexpr std::uint64_t kModeError = 0x2;
inline constexpr std::uint64_t kModeAnnounce = 0x4;
inline constexpr std::uint64_t kModeKill = 0x200;
inline constexpr std::uint64_t kModeLevel = 0x400;
inline constexpr std::uint64_t kModeMuzzle = 0x1000;
inline constexpr std::uint64_t kModeWallop = 0x4000;
inline constexpr std::uint64_t kModeCloak = 0x8000;
inline constexpr std::uint64_t kModeMsg = 0x20000;
inline constexpr std::uint64_t kModeWhois = 0x40000;
inline constexpr std::uint64_t kModeSameNick = 0x8000000;
inline constexpr std::uint64_t kModeMfriend = 0x10000000;
// Every category bit, ERROR (0x2) to SFRIEND (0x20000000).
inline constexpr std::uint64_t kUserModeCategoryMask = 0x3FF7FFF6;

struct TransferCounters {
  std::optional<std::uint16_t> reported_value_b;
  std::optional<std::uint16_t> reported_value_a;
  std::uint64_t uploads = 0;
  std::uint64_t reported_value_a_or_zero = 0;
  std::uint64_t downloads = 0;
  std::uint64_t total_uploads = 0;
  std::uint64_t total_downloads = 0;
  bool transfers_observed = false;
};

// Every terminal keeps an identity, in 80 bytes: the level goes last, after
// the one-byte fields (first, it would leave padding before the texts),
// the mode copies are a bit each, and the nick and client text, which
// nothing edits in place, take 16 bytes each (in place up to 15 bytes, as
// most are). A terminal's share count is the share store's (ShareIndex),
// never kept here.
struct TerminalIdentity {
  CompactText nick;
  CompactText client_info;
  std::uint64_t user_mode = 0;
  std::uint16_t data_port = 0;
  std::optional<AccountId> account_id;
  std::optional<std::uint32_t> login_value;
  bool muzzled = false;
  // Copies of bits of `user_mode`, a bit each.
  bool mode_error : 1 = false;
  bool mode_level : 1 = false;
  bool mode_kill : 1 = false;
  bool mode_cloak : 1 = false;
  bool mode_mfriend : 1 = false;
  bool cloaked = false;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  // The connection agreed the hash extension (9274): search hits carry
  // their hash lines.
  bool hash_proof = false;
  // The connection announced capability 9320: copies of the user's private
  // messages sent from his other terminals arrive here as 9320 frames, with
  // the partner's name as typed.
  bool capability_9320 = false;
  std::uint8_t mode_wallop = 0;
  std::uint8_t link_speed = 0;
  UserLevel level = kLevelUser;
};
static_assert(sizeof(TerminalIdentity) <= 2 * sizeof(CompactText) + 48);

// The validated login: what the commit copies into the terminal state.
// Most terminals never change their transfer counters from the defaults,
// so the counters take a block only once written (`transfers.edit()`).
struct LoginRecord {
  OnFirstUse<TransferCounters> transfers;
  TerminalIdentity identity;
};

// Refreshes the mode copies (`mode_error` ... `mode_wallop`) from `user_mode`.
void refresh_mode_copies(TerminalIdentity& identity);

struct AuthorizationCookie {
  std::shared_ptr<void> handle;
  std::uint32_t value = 0;
};

struct RecentMessage {
  runtime::SteadyTime at;
  std::string text;
};
using RecentMessages = NameMap<std::deque<RecentMessage>>;

// What a terminal state shares with every copy of it and never changes in
// place: the user's ignore list (name keys) and the cookie of a connection
// that negotiated one, in one block with the count its holders share. Most
// terminals have neither and hold no block.
struct TerminalSharedParts {
  std::vector<std::string> names;
  // The list was set (an empty list set is still a list).
  bool has_list = false;
  std::optional<AuthorizationCookie> cookie;
  mutable std::atomic<std::uint32_t> references{0};
};

// The user's ignore list: name keys; replaced whole, never changed in place
// while shared. Reads as a pointer to the names (empty: no list). Every
// terminal state and its copies hold one, a word each; the same word holds
// the terminal's authorization cookie, which a new list keeps (with_names).
class IgnoreList {
 public:
  IgnoreList() = default;
  // A list of `names` without a cookie, held by this handle alone.
  static IgnoreList of(std::vector<std::string> names) { return IgnoreList().with_names(std::move(names)); }
  // No list, and the cookie `cookie`.
  static IgnoreList with_cookie(AuthorizationCookie cookie) {
    IgnoreList list;
    list.parts_ = runtime::CountedRef<const TerminalSharedParts>::make(std::vector<std::string>(), false,
                                                                      std::move(cookie));
    return list;
  }
  // A new list of `names`, with this one's cookie.
  IgnoreList with_names(std::vector<std::string> names) const {
    IgnoreList list;
    list.parts_ = runtime::CountedRef<const TerminalSharedParts>::make(std::move(names), true,
                                                                      parts_ ? parts_->cookie : std::nullopt);
    return list;
  }

  explicit operator bool() const { return parts_ && parts_->has_list; }
  const std::vector<std::string>& operator*() const { return parts_->names; }
  const std::vector<std::string>* operator->() const { return &parts_->names; }
  // Equal when they hold the same list (or both none).
  friend bool operator==(const IgnoreList& a, const IgnoreList& b) {
    if (!a || !b) return !a && !b;
    return a.parts_ == b.parts_;
  }

  // The cookie kept with the list; none for most terminals.
  const std::optional<AuthorizationCookie>& cookie() const {
    static const std::optional<AuthorizationCookie> kNone;
    return parts_ ? parts_->cookie : kNone;
  }

 private:
  runtime::CountedRef<const TerminalSharedParts> parts_;
};

// The terminal state; a `SessionSnapshot` is a copy of exactly this. The
// egress reaches the terminal's whole block: its open flag and its close
// signal are found through it, where a handle each would take a further 32
// bytes in every state and every copy.
struct TerminalState {
  LoginRecord login;
  TerminalEgress egress;
  // With the cookie of a connection that negotiated one (see
  // authorization_cookie()).
  IgnoreList ignore_list;
  SessionKey key_copy;
  std::uint64_t login_time = 0;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  PeerAddress peer_address{};
  std::uint8_t commit_flag_a = 0;
  std::uint8_t commit_flag_b = 0;
  // A bit each, so that the state ends on a word.
  bool mode_whois : 1 = false;
  bool first_terminal : 1 = false;

  const TerminalIdentity& identity() const { return login.identity; }
  TerminalIdentity& identity() { return login.identity; }
  bool is_open() const { return egress.is_open(); }
  OpenFlag open_flag() const { return egress.open_flag(); }
  CloseSignal close_signal() const { return egress.close_signal(); }
  std::optional<AuthorizationCookie> authorization_cookie() const { return ignore_list.cookie(); }
};

// Every logged-in terminal keeps one, and every snapshot is one.
static_assert(sizeof(TerminalState) <= 168, "the terminal state outgrew its room");

using SessionSnapshot = TerminalState;

struct HotlistEntry {
  std::string name_key;
  std::string given_name;
};

struct CloseMark {
  std::uint16_t code = 0;
  std::uint32_t value = 0;
  friend bool operator==(const CloseMark&, const CloseMark&) = default;
};

// The mark of a terminal closed by a ghost kill: the new connection's peer
// port (high half of `value`) and local port (low half).
inline constexpr std::uint16_t kCloseMarkGhostKill = 1;
inline CloseMark ghost_kill_close_mark(std::uint16_t new_peer_port, std::uint16_t new_local_port) {
  return CloseMark{kCloseMarkGhostKill, (std::uint32_t{new_peer_port} << 16) | new_local_port};
}

// Completed when the terminal's client answers a server ping; dropped
// unanswered when the terminal leaves the registry.
using PongWaiter = std::shared_ptr<runtime::OneshotSender<std::monostate>>;

// The parts of a terminal entry that a quiet terminal never uses: its
// hotlist, the channels it left at its end, a registration password waiting
// for its confirmation, a close mark, the waiters for a pong, and the chat
// flood check's recent messages and mute. Made at their first use (see
// TerminalEntry::rare_parts) and kept until the entry goes; an entry without
// them holds only the pointer. Not part of the terminal state, so no
// snapshot copies them.
struct TerminalRareParts {
  std::vector<HotlistEntry> hotlist;
  std::vector<std::string> left_channels;
  SharedSecret pending_registration_password;
  std::optional<CloseMark> close_mark;
  std::vector<PongWaiter> pong_waiters;
  RecentMessages recent_messages;
  std::optional<runtime::SteadyTime> mute_deadline;
};

// The state of a committed terminal, or only the key of a reserved one, in
// one room: the state carries the key itself (`key_copy`), so an entry keeps
// it once. Reads as an optional of the state; a state once made stays until
// the entry goes, and its key is the reserved one. Moved, never copied, as
// the entry is.
class EntryState {
 public:
  explicit EntryState(const SessionKey& key) : key_(key) {}
  EntryState(const EntryState&) = delete;
  EntryState& operator=(const EntryState&) = delete;
  EntryState(EntryState&& other) noexcept(std::is_nothrow_move_constructible_v<TerminalState>)
      : committed_(other.committed_) {
    if (committed_) {
      std::construct_at(&state_, std::move(other.state_));
    } else {
      std::construct_at(&key_, other.key_);
    }
  }
  EntryState& operator=(EntryState&& other) noexcept(std::is_nothrow_move_constructible_v<TerminalState>) {
    if (this != &other) {
      destroy();
      committed_ = other.committed_;
      if (committed_) {
        std::construct_at(&state_, std::move(other.state_));
      } else {
        std::construct_at(&key_, other.key_);
      }
    }
    return *this;
  }
  ~EntryState() { destroy(); }

  explicit operator bool() const { return committed_; }
  bool has_value() const { return committed_; }
  TerminalState* operator->() { return &state_; }
  const TerminalState* operator->() const { return &state_; }
  TerminalState& operator*() { return state_; }
  const TerminalState& operator*() const { return state_; }
  // Commits the entry; `state.key_copy` is the reserved key.
  TerminalState& emplace(TerminalState state) {
    std::destroy_at(&key_);
    std::construct_at(&state_, std::move(state));
    committed_ = true;
    return state_;
  }
  const SessionKey& key() const { return committed_ ? state_.key_copy : key_; }

 private:
  void destroy() {
    if (committed_) {
      std::destroy_at(&state_);
    } else {
      std::destroy_at(&key_);
    }
  }

  union {
    TerminalState state_;
    SessionKey key_;
  };
  bool committed_ = false;
};

// One terminal in the registry. Without a state part it is a reserved entry.
// The open flag is set by the commit (in the terminal's block, found through
// the state's egress); a reserved entry notes only whether its terminal was
// shut before that.
struct TerminalEntry {
  explicit TerminalEntry(const SessionKey& key) : state(key) {}

  // The flags after it are laid out in the last word of its room.
  [[no_unique_address]] EntryState state;
  bool closing = false;
  bool ping_answered = false;
  // A reserved entry whose login has proved its password (or needed none):
  // only an entry without it may be taken over by a login that has.
  bool proven = false;
  // Counted among the online terminals and users: set by the commit, cleared
  // by a withdrawal or before the entry leaves (list_terminal,
  // unlist_terminal keep the registry's counts in step).
  bool listed = false;
  // A reserved entry shut before its commit: the commit makes its open
  // flag already cleared.
  bool shut_before_commit = false;
  // The login's password, kept in the entry; absent for a login that gave
  // none.
  HeldSecret password;
  // Absent until first used.
  std::unique_ptr<TerminalRareParts> rare;

  const SessionKey& key() const { return state.key(); }
  bool committed() const { return state.has_value(); }
  // Clears the terminal's open flag; before the commit, notes that the
  // commit is to leave it cleared.
  void mark_not_open() {
    if (state) {
      state->egress.mark_open(false);
    } else {
      shut_before_commit = true;
    }
  }
  // The rarely used parts, made now if they were not yet.
  TerminalRareParts& rare_parts() {
    if (!rare) rare = std::make_unique<TerminalRareParts>();
    return *rare;
  }
  // The hotlist; empty while the rare parts were never made.
  std::span<const HotlistEntry> hotlist() const {
    if (!rare) return {};
    return rare->hotlist;
  }
};
// Every logged-in user keeps one: the state, its presence flag and the
// entry's flags share the state's room and its last word, the password
// keeps its bytes beside them.
static_assert(sizeof(TerminalEntry) <= sizeof(TerminalState) + 8 + sizeof(HeldSecret) + sizeof(void*));

// The published record of one terminal. The session id is kept as its
// bytes; `session_id.text()` is the form the views show. Every terminal
// keeps one: the nick and client text take 16 bytes each, in place up to
// 15 bytes (most are that short), the level (0 to 5) a byte, and the fields
// leave no padding before their last byte, so that the block that publishes
// the summary lays its own fields in the summary's tail.
struct SessionSummary {
  CompactText nick;
  CompactText client_info;
  SessionId session_id;
  std::optional<std::uint32_t> login_value;
  UserLevel level : 8 = 0;
  PeerAddress peer_address;
  bool cloaked = false;
  std::uint8_t link_speed = 0;

  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// What the notice collectors hand out for one chosen terminal.
struct RecipientRecord {
  LoginRecord login;
  OpenFlag open_flag;
  TerminalEgress egress;
  CloseSignal close_signal;
  SessionKey key;

  const TerminalIdentity& identity() const { return login.identity; }
};

}  // namespace brellix::registry

// ClientSessionContext: everything one client session owns, built by the
// session runner and lent to the session engine for the whole session. Other
// tasks reach the session only through clones of its handles (the terminal
// egress and close signal given to the login, the listener's dispatch)
// and through the session registry.
// Used by one task only: the connection task that runs the engine and then
// the end steps.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <expected>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/frame.h"
#include "registry/compact_text.h"
#include "registry/session_key.h"
#include "registry/terminal_egress.h"
#include "runtime/buffered_reader.h"
#include "runtime/clock.h"
#include "runtime/counted_ref.h"
#include "runtime/oneshot.h"
#include "runtime/queue.h"
#include "runtime/watch.h"
#include "session/capabilities.h"
#include "session/client_stream.h"
#include "session/close_reason.h"
#include "session/frame_filters.h"
#include "session/hash_proof.h"
#include "support/shared_handle.h"
#include "observability/operation_log.h"
#include "session/session_values.h"
#include "session_command/command_dispatch.h"
#include "session_command/command_executor.h"
#include "session_command/login.h"
#include "session_command/message_types.h"
#include "session_command/session_command.h"
#include "settings/settings_enums.h"
#include "protocol/text_payload.h"


namespace brellix::features {
class SessionShareRuntime;
}

namespace brellix::session {

namespace detail {
// Defined with the engine, which is internal to the session module. The
// engine lives in its context's block (ClientSessionContext::engine).
class Engine;
// The room an engine takes and its alignment (a pointer's: the engine holds
// pointers and counts, nothing aligned wider); checked where the engine is
// defined.
inline constexpr std::size_t kEngineBytes = 104;
inline constexpr std::size_t kEngineAlign = alignof(void*);
}  // namespace detail

enum class SessionPhase : std::uint8_t { AwaitingLogin = 0, Authenticating = 1, Online = 2, Closed = 3 };


// Outbound items taken off the terminal's queue while the session was busy,
// written before any newer item. `held_bytes` is the sum of the held items'
// costs as the terminal's budget counts them (registry::outbound_item_cost);
// `held_limit` is the terminal's byte limit L, which the held items and those
// still queued share.
struct HeldOutbound {
  std::list<registry::OutboundItem> items;
  std::uint64_t held_bytes = 0;
  std::uint64_t held_limit = 0;
};

// The session's end of its terminal queue; every item taken gives its cost
// back to the byte budget at once. The held items are made for the first
// one held and dropped when the session parks quietly: a quiet session holds
// only the null pointer.
struct OutboundSide {
  registry::OutboundReceiver receiver;
  std::unique_ptr<HeldOutbound> held;

  bool has_held() const { return held && !held->items.empty(); }
  // `limit` is the terminal's byte limit, taken by a part made now.
  HeldOutbound& held_part(std::uint64_t limit) {
    if (!held) held = std::make_unique<HeldOutbound>(HeldOutbound{{}, 0, limit});
    return *held;
  }
};

// The most one socket read takes. A longer frame is gathered by the decoder
// over several reads, so a connection reading a burst holds one buffer of
// this size, not one of the largest frame; a quiet connection holds none.
inline constexpr std::size_t kReadChunkBytes = 16 * 1024;

// A moment that may be unset, kept in the time's own 8 bytes (an optional
// takes 16): unset is the steady clock's minimum, which no clock here reads.
class MaybeTime {
 public:
  MaybeTime() = default;
  MaybeTime& operator=(runtime::SteadyTime at) {
    at_ = at;
    return *this;
  }
  explicit operator bool() const { return at_ != runtime::SteadyTime::min(); }
  bool has_value() const { return static_cast<bool>(*this); }
  void reset() { at_ = runtime::SteadyTime::min(); }
  // Only when set.
  runtime::SteadyTime operator*() const { return at_; }
  operator std::optional<runtime::SteadyTime>() const {  // NOLINT: reads as the optional it stands for
    if (!*this) return std::nullopt;
    return at_;
  }

 private:
  runtime::SteadyTime at_ = runtime::SteadyTime::min();
};

// The channel registry's generation of a logged-in session, or none, kept
// in the value's own 8 bytes (an optional takes 16): none is the largest
// value, which no generation reaches (they count up from 1).
class MaybeGeneration {
 public:
  MaybeGeneration() = default;
  MaybeGeneration& operator=(std::optional<std::uint64_t> generation) {
    value_ = generation.value_or(kNone);
    return *this;
  }
  explicit operator bool() const { return value_ != kNone; }
  // Only when set.
  std::uint64_t operator*() const { return value_; }
  operator std::optional<std::uint64_t>() const {  // NOLINT: reads as the optional it stands for
    if (!*this) return std::nullopt;
    return value_;
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::uint64_t value_ = kNone;
};

// The session's registry key once its login is accepted, kept in the key's
// own 24 bytes (an optional takes 32): none is the largest generation, which
// the registry never hands out (it refuses a login rather than reach it).
class MaybeSessionKey {
 public:
  MaybeSessionKey() = default;
  MaybeSessionKey& operator=(std::optional<registry::SessionKey> key) {
    key_ = key.value_or(registry::SessionKey{{}, kNone});
    return *this;
  }
  explicit operator bool() const { return key_.generation != kNone; }
  // Only when set.
  const registry::SessionKey& operator*() const { return key_; }
  operator std::optional<registry::SessionKey>() const {  // NOLINT: reads as the optional it stands for
    if (!*this) return std::nullopt;
    return key_;
  }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  registry::SessionKey key_{{}, kNone};
};

// The user name of an accepted login, in 16 bytes (a string takes 32, an
// optional of one 40): a name of up to 15 bytes, as most are, is kept in
// place, a longer one in a block of its own. None is the empty name, which
// no login is accepted with. Every logged-in session keeps one.
class MaybeUserName {
 public:
  MaybeUserName() = default;
  MaybeUserName(const MaybeUserName&) = delete;
  MaybeUserName& operator=(const MaybeUserName&) = delete;
  MaybeUserName& operator=(std::string_view name) {
    name_ = registry::CompactText(name);
    return *this;
  }
  explicit operator bool() const { return !name_.empty(); }
  // Empty when none.
  std::string_view operator*() const { return name_.view(); }

 private:
  registry::CompactText name_;
};
static_assert(sizeof(MaybeUserName) == 16);

// The registry registration of an accepted login, or none, in the
// registration's own 48 bytes (an optional takes 56): none is the empty
// registration, which holds no registry.
class MaybeRegistration {
 public:
  explicit operator bool() const { return registration_.holds_registry(); }
  session_command::SessionRegistration* operator->() { return &registration_; }
  const session_command::SessionRegistration* operator->() const { return &registration_; }
  // Ends the one held first (its cleanup runs as its destruction would).
  void emplace(session_command::SessionRegistration registration) {
    std::destroy_at(&registration_);
    std::construct_at(&registration_, std::move(registration));
  }
  void reset() {
    std::destroy_at(&registration_);
    std::construct_at(&registration_);
  }

 private:
  session_command::SessionRegistration registration_;
};

// What the session-end line prints, in 32 bytes. A message type is noted
// with the moment it went, so the moment's presence is the type's: a type
// takes no presence flag of its own. One frame's payload stays below 4 GiB.
class ActivityRecord {
 public:
  void note_received(std::uint16_t message_type, runtime::SteadyTime at) {
    last_received_at_ = at;
    last_received_type_ = message_type;
  }
  void note_sent(std::uint16_t message_type, runtime::SteadyTime at, std::uint64_t payload_bytes) {
    last_sent_at_ = at;
    last_sent_type_ = message_type;
    last_sent_payload_bytes_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(payload_bytes, UINT32_MAX));
  }
  void note_pong(runtime::SteadyTime at) { last_pong_at_ = at; }

  std::optional<std::uint16_t> last_received_type() const {
    if (!last_received_at_) return std::nullopt;
    return last_received_type_;
  }
  std::optional<std::uint16_t> last_sent_type() const {
    if (!last_sent_at_) return std::nullopt;
    return last_sent_type_;
  }
  std::optional<runtime::SteadyTime> last_received_at() const { return last_received_at_; }
  std::optional<runtime::SteadyTime> last_sent_at() const { return last_sent_at_; }
  std::optional<runtime::SteadyTime> last_pong_at() const { return last_pong_at_; }
  std::uint64_t last_sent_payload_bytes() const { return last_sent_payload_bytes_; }

 private:
  MaybeTime last_received_at_;
  MaybeTime last_sent_at_;
  MaybeTime last_pong_at_;
  std::uint16_t last_received_type_ = 0;
  std::uint16_t last_sent_type_ = 0;
  std::uint32_t last_sent_payload_bytes_ = 0;
};
static_assert(sizeof(ActivityRecord) == 32);

// The settings a login takes at submission: a copy of the runtime settings
// snapshot and the identity text, plus the notice texts the completion uses.
struct LoginSettings {
  std::shared_ptr<const settings::OpenNapSettings> snapshot;
  std::string identity_text;
  settings::ProtocolLocale locale = settings::ProtocolLocale::JaJp;
  bool login_notice_enabled = false;
  std::string login_message_sender;
  std::string login_notice_body;
  bool consent_enabled = false;
  std::string consent_body;
  std::string consent_accept_phrase;
};

// Where a login takes its settings from; absent refuses every login with
// `Infrastructure`. Every session keeps one for as long as it lives (the
// share-unavailable notice reads it after the login), so the copies share
// the one function they were made from: a copy is a count, not a block of
// its own for the function's captures.
class LoginSettingsSource {
 public:
  LoginSettingsSource() = default;
  LoginSettingsSource(std::nullptr_t) {}  // NOLINT: implicit, as a function's empty value is
  template <typename Function>
    requires(!std::is_same_v<std::remove_cvref_t<Function>, LoginSettingsSource> &&
             std::is_invocable_r_v<LoginSettings, const std::remove_cvref_t<Function>&>)
  LoginSettingsSource(Function&& function)  // NOLINT: implicit, as a function's is
      : read_(std::make_shared<const std::function<LoginSettings()>>(std::forward<Function>(function))) {}

  explicit operator bool() const { return read_ && *read_; }
  LoginSettings operator()() const { return (*read_)(); }
  // Copies of one source are the same source.
  friend bool operator==(const LoginSettingsSource& a, const LoginSettingsSource& b) { return a.read_ == b.read_; }

 private:
  std::shared_ptr<const std::function<LoginSettings()>> read_;
};

// Whether the consent notice is due for a user, from the stored consent:
// due while the user has no valid approval or is banned for mistyping,
// not due while approved (or consent is off), unreadable when the store
// failed (the notice is then sent all the same).
enum class ConsentNoticeDue : std::uint8_t { No, Yes, Unreadable };

// Reads the stored consent of `user_name` off the session's task. Absent
// (no main database): the notice is due without a lookup.
using ConsentStatusReader =
    std::function<runtime::Awaitable<ConsentNoticeDue>(LoginSettings settings, std::string user_name)>;

// A one-shot notifier with the input bytes still to be consumed before it fires.
struct ReceiveWaiter {
  runtime::OneshotSender<std::monostate> notifier;
  std::uint64_t remaining = 0;
};

// The replies waiting on the session's progress: barrier replies, answered
// once everything queued before them is written, and receipts, answered once
// the client has used the input buffered when their frames went out. Made
// for the first waiter and dropped when the last is answered (see
// ClientSessionContext::drop_waiters_if_none): a quiet session holds only
// the null pointer.
struct SessionWaiters {
  std::vector<runtime::OneshotSender<std::monostate>> flush;
  std::vector<ReceiveWaiter> receive;
};

// The parts of a session that most sessions never use: the messages of a
// 9230 (compressed container), the hash proof, the attach queue, the
// fingerprint cell, the message types already reported (unknown, or too
// long for the client) and a channel list generation that is not the
// session key's. Made at
// their first use (see ClientSessionContext::rare_parts) and kept until the
// session ends; a session without them holds only the pointer.
struct RareSessionParts {
  // Messages unpacked from a 9230 (compressed container), dispatched before
  // decoding.
  std::list<protocol::Message> unpacked;
  HashProofState hash_proof;
  AttachQueue attaches;
  // The mark of a ghost kill that ended the session, for the session-end line.
  std::optional<session_command::TerminalCloseMark> ghost_kill;
  // Unknown message types already reported.
  session_command::UnknownTypeSet unknown_types;
  // Oversize message types already reported by the frame writer.
  MessageTypeSet oversize_types;
  // The fingerprint cell of a session that negotiated the fingerprint
  // extension (9205); shared with the login request and the cookie made
  // from it. Null otherwise.
  std::shared_ptr<FingerprintCell> fingerprint;
  // The terminal's open flag when the login was accepted with one made
  // apart from the terminal's block (see ClientSessionContext::terminal_flag).
  const std::atomic<bool>* detached_terminal_flag = nullptr;
  // The channel list generation of a login that handed over one other than
  // its session key's (see ClientSessionContext::channel_list).
  MaybeGeneration channel_list;
  // The session key when the registration does not hold it: a login
  // accepted without one, or a session whose registration has ended (see
  // ClientSessionContext::session_key).
  MaybeSessionKey session_key;
  // The share session of a session that has one open (see
  // ClientSessionContext::share_session): most sessions share nothing, and
  // the share side opens one only at a session's first share.
  std::shared_ptr<session_command::ShareSession> share_session;
};

// The parts only the login uses: the bytes classification read ahead, the
// reply channel of the login request, the hook told of the accepted login,
// the login's nonce and deadline. Freed when the login is
// accepted (see Engine::complete_login); a logged-in session holds only the
// null pointer.
struct LoginParts {
  // Bytes classification read beyond what it consumed; fed first, once,
  // before any socket read, so always consumed before a login completes.
  std::optional<std::vector<std::uint8_t>> pushed_back;
  // The authentication reply channel (one slot).
  std::optional<session_command::LoginReplySender> auth_sender;
  std::optional<runtime::OneshotReceiver<session_command::LoginReply>> auth_receiver;
  // Told once that the login was accepted (the listener frees the
  // connection's place under its cap on connections not yet logged in).
  std::function<void()> logged_in;
  // Set by the engine's start at the latest.
  std::optional<runtime::SteadyTime> login_deadline;
  std::array<std::uint8_t, 16> nonce{};
  // The capabilities the client's offer was granted, in offer order, for the
  // login request; past the login only their flags are kept.
  std::vector<std::uint16_t> accepted_capabilities;
  // The connection's local address, for the login record; past the login
  // only its port is kept (ClientSessionContext::local_port).
  std::optional<session_command::PeerAddress> local;
};

// The negotiated capabilities a session goes on reading once it has started:
// the flags it acts on, without the list of what was granted (LoginParts
// keeps that for the login request).
struct SessionCapabilities {
  SessionCapabilities() = default;
  explicit SessionCapabilities(const NegotiatedCapabilities& negotiated)
      : client_max_payload(negotiated.client_max_payload),
        hash_proof(negotiated.hash_proof),
        fingerprint(negotiated.fingerprint),
        compression(negotiated.compression),
        share_done(negotiated.share_done) {}
  // One bit each: every session keeps them.
  bool client_max_payload : 1 = false;
  bool hash_proof : 1 = false;
  bool fingerprint : 1 = false;
  bool compression : 1 = false;
  bool share_done : 1 = false;
};

// What the connection that carries a session keeps until the session ends:
// its permit and its place in the open-connection count, among others. The
// session's context owns it, so that no frame of the connection's task has
// to outlive the session's start: it goes when the context goes, whichever
// way the session ended. `failed` is told of an exception that escaped the
// session, before the context goes, with the peer the session knows (the
// context keeps it, so the tail keeps no copy of its own).
// Used by the session's own task only.
class ConnectionTail {
 public:
  virtual ~ConnectionTail() = default;
  virtual void failed(const session_command::PeerAddress& peer, std::string_view what) noexcept = 0;
};

// What the sessions of a listener share and never change: the clock, the
// session values, the listener's byte counters, the share side, the login
// settings and consent reader, the direct command path and the operation
// log. The sessions of one accept loop hold one block of them between them,
// a count each, rather than a copy of each handle: the loop makes it once
// and hands it to each session (ConnectionHandoff::services).
struct SessionServices {
  runtime::Clock* clock = nullptr;
  SessionValues values;
  // The listener's received and sent byte counters; either may be absent.
  std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_bytes;
  // The share side; absent exactly when the run's share store did not open
  // (the server then runs without shares): share messages are refused as
  // "runtime-unavailable".
  std::optional<support::SharedHandle<features::SessionShareRuntime>> share_runtime;
  // Kept past the login: the share-unavailable notice reads it too.
  LoginSettingsSource login_settings;
  // Asked at the login whether the user is due the consent notice (when the
  // notice is on); absent: it is due without a lookup.
  ConsentStatusReader consent_status;
  // Where the session's commands go; absent: every command is refused, as by
  // a listener that has stopped.
  std::shared_ptr<session_command::CommandDispatch> dispatch;
  // The server's operation log; absent when it keeps none.
  observability::OperationRecorder operation_log;
  // Every session holds the listener's services, a word each (SharedServices).
  mutable runtime::RefCount references;
};

// The listener's services as a session holds them.
using SharedServices = runtime::CountedRef<const SessionServices>;

struct ClientSessionContext {
  // The parts every session has from its start to its end, kept in place
  // rather than in optionals: a quiet session pays no presence flag for them.
  // The reader reads `stream`, at most `read_chunk` bytes at a time, with
  // its state in `reader_room`. `egress` and `outbound` are the ends of one
  // terminal (registry::make_terminal_egress).
  // A context is made only in a session block (build_session_context),
  // whose handle the reader's room is: the block holds the context, the
  // reader's state, the quiet signal, the direct writer's room and the
  // terminal's shared state in one allocation, and outlives the context for
  // as long as a read in flight, a wake or a holder of the terminal's queue
  // or close signal keeps it.
  ClientSessionContext(std::unique_ptr<ClientStream> stream, std::size_t read_chunk,
                       std::shared_ptr<runtime::BufferedReader::StateRoom> reader_room,
                       protocol::FrameDecoder decoder, runtime::WatchReceiver<bool> stop,
                       registry::TerminalEgress egress, OutboundSide outbound, registry::CloseSignal close_sender,
                       runtime::SoleWatchReceiver<bool> close_receiver)
      : stream(std::move(stream)),
        reader(*this->stream, read_chunk, std::move(reader_room)),
        decoder(std::move(decoder)),
        stop(std::move(stop)),
        outbound(std::move(outbound)),
        close_receiver(std::move(close_receiver)) {
    this->outbound.receiver.keep_sender(std::move(egress.queue));
    this->close_receiver.keep_sender(std::move(close_sender));
  }
  ClientSessionContext(const ClientSessionContext&) = delete;
  ClientSessionContext& operator=(const ClientSessionContext&) = delete;
  // Closes the terminal's queue and gives back the budget of what is still
  // queued, so that later pushes to the ended terminal fail as closed.
  ~ClientSessionContext();
  // Made in its block only (see the constructor).
  static void* operator new(std::size_t) = delete;
  // Ends the context and lets its block go: the block's memory goes with
  // its last holder.
  static void operator delete(ClientSessionContext* context, std::destroying_delete_t);

  // First, so that it goes last: after the stream, the engine and the rest.
  std::shared_ptr<ConnectionTail> tail;

  // Connection: the stream, its reader (whose retained bytes are the
  // pending input) and the frame decoder.
  std::unique_ptr<ClientStream> stream;
  runtime::BufferedReader reader;
  // The small fields follow the decoder at once and take the bytes its end
  // leaves unused (a member that may overlap lends its tail padding): every
  // session keeps them, and the block's class is one size smaller for them.
  [[no_unique_address]] protocol::FrameDecoder decoder;
  SessionPhase phase = SessionPhase::AwaitingLogin;
  protocol::Encoding encoding = protocol::Encoding::Cp932;
  SessionCapabilities capabilities;
  bool compression : 1 = false;
  bool share_unavailable_sent : 1 = false;
  bool negotiation_pending : 1 = false;
  bool slow_write_reported : 1 = false;
  bool welcome_skip : 1 = false;
  // Whether the share side is the session's own (its key is session_key()).
  // Set with a share runtime and no share session: the login left the share
  // session to the session's first share, which opens it.
  bool share_keyed : 1 = false;

 private:
  // Bits beside the flags above, in their byte.
  // The engine is made in `engine_room_`.
  bool engine_made_ : 1 = false;
  // The terminal's open flag is the one in its block (the budget's `open`).
  bool terminal_flag_in_block_ : 1 = false;
  // The session key is the registration's (see session_key).
  bool session_key_in_registration_ : 1 = false;
  // The channel list generation is the session key's (see channel_list).
  bool channel_list_is_key_generation_ : 1 = false;

 public:
  // The listener's stop signal.
  runtime::WatchReceiver<bool> stop;
  // Outbound side and close signal. The outbound receiver also holds the
  // count of the terminal's own sender, so that the queue stays open for as
  // long as the session lives whoever else lets go of it; the egress is made
  // from the receiver (see egress()). The close receiver likewise keeps the
  // count of the terminal's own close sender, so that the close signal
  // never reads as gone while the session lives; a sender is made from it
  // when one is handed on (see close_signal()).
  OutboundSide outbound;
  runtime::SoleWatchReceiver<bool> close_receiver;
  // Installed by an accepted login; kept here rather than in a block of its
  // own, since every logged-in session has one.
  MaybeRegistration registration;
  MaybeUserName user_name;
  // Absent while no reply waits.
  std::unique_ptr<SessionWaiters> waiters;
  // The rarely used parts (what a 9230 (compressed container) held, the
  // hash extension's state, the attaches, the reported types): absent until
  // first used.
  std::unique_ptr<RareSessionParts> rare;
  // What only the login uses: absent once the login is accepted.
  std::unique_ptr<LoginParts> login;

  // Shared with the sessions handed the same parts; never null once the
  // context is built.
  SharedServices services;
  session_command::PeerAddress peer;
  std::optional<std::uint16_t> local_port;
  MaybeTime login_completed_at;
  ActivityRecord activity;

  // The engine running the session, kept here rather than in a coroutine
  // frame or a block of its own: made in `engine_room` by make_engine, and
  // ended first when the context goes (by the destructor's body, before any
  // member is destroyed). Null until it is made.
  detail::Engine* engine() {
    return engine_made_ ? std::launder(reinterpret_cast<detail::Engine*>(engine_room_)) : nullptr;
  }
  // Once per context.
  detail::Engine& make_engine();
  // The context whose room holds `engine`: an engine is made only there.
  static ClientSessionContext& of_engine(const detail::Engine* engine) noexcept;

  // The parts of the session's block beside the context, which the engine
  // uses (see build_session_context): the wake signal a quiet session parks
  // on, owned with the block, and the room a plain session's direct writer
  // is made in (the engine makes and ends it there).
  runtime::WakeSignal& quiet_signal();
  void* direct_writer_room();

  // The rarely used parts, made now if they were not yet (the hash proof's
  // interval and reply timeout come from `values`).
  RareSessionParts& rare_parts();
  // The waiting replies, made now if they were not yet.
  SessionWaiters& waiter_parts();
  // The session's share session, kept with the rare parts; null while none
  // is open.
  const std::shared_ptr<session_command::ShareSession>& share_session() const {
    static const std::shared_ptr<session_command::ShareSession> kNone;
    return rare ? rare->share_session : kNone;
  }
  // Keeps `session` (null: none); makes the rare parts only for one.
  void set_share_session(std::shared_ptr<session_command::ShareSession> session) {
    if (session || rare) rare_parts().share_session = std::move(session);
  }
  // Hands the share session over, leaving none.
  std::shared_ptr<session_command::ShareSession> take_share_session() {
    return rare ? std::move(rare->share_session) : nullptr;
  }
  // The fingerprint cell (with the rare parts); null unless the fingerprint
  // extension was negotiated.
  const std::shared_ptr<FingerprintCell>& fingerprint() const;
  // Makes the cell when `negotiated`, drops it otherwise.
  void set_fingerprint(bool negotiated);
  // The terminal's open flag, for telling the items addressed to this
  // terminal from those for an earlier one of the same key: compared by
  // address only, never read through (the registry keeps the flag). Null
  // until the login is accepted. The commit makes it in the terminal's
  // block, beside the budget, so a session keeps only a bit for it; one
  // made apart is kept with the rare parts.
  const std::atomic<bool>* terminal_flag() const {
    if (terminal_flag_in_block_) return &outbound.receiver.budget()->open;
    return rare ? rare->detached_terminal_flag : nullptr;
  }
  // Notes the accepted login's flag.
  void set_terminal_flag(const std::atomic<bool>* flag);
  // The terminal's egress, as producers hold it: a queue handle with the
  // budget the outbound receiver gives back to.
  registry::TerminalEgress egress() const { return outbound.receiver.egress(); }
  // The terminal's close signal, as the login and the session itself send it.
  registry::CloseSignal close_signal() const { return close_receiver.sender(); }
  // Drops the waiting replies' part once neither list holds one.
  void drop_waiters_if_none();
  bool has_flush_waiters() const { return waiters && !waiters->flush.empty(); }

  // The session's registry key once its login is accepted. A logged-in
  // session's registration holds the same key, so the context reads it
  // there (a bit) while the registration lasts, and keeps it with the rare
  // parts otherwise.
  std::optional<registry::SessionKey> session_key() const {
    if (session_key_in_registration_) return registration->key();
    if (rare && rare->session_key) return *rare->session_key;
    return std::nullopt;
  }
  // Notes the accepted login's key; after its registration.
  void set_session_key(std::optional<registry::SessionKey> key);
  // Ends the registration, once its clean-up has run; the session key still
  // reads as it did.
  void end_registration();

  // The channel registry's generation of the logged-in session, which its
  // channel list and member list requests carry; none before the login.
  // The login hands over the session key's own generation, which the
  // context then reads from the key (a bit); any other value is kept with
  // the rare parts.
  std::optional<std::uint64_t> channel_list() const {
    if (channel_list_is_key_generation_) return session_key()->generation;
    if (rare && rare->channel_list) return *rare->channel_list;
    return std::nullopt;
  }
  // Notes the accepted login's generation; after the session key.
  void set_channel_list(std::optional<std::uint64_t> generation);

  // The most a frame sent to the client may carry, as the capabilities
  // choose it.
  std::uint32_t client_payload_limit() const;

  // Bytes classification read ahead and not yet fed to the decoder.
  bool has_pushed_back() const { return login && login->pushed_back; }

  // The most one socket read takes: a whole frame when it is smaller than
  // the read chunk.
  std::size_t read_chunk() const {
    return std::min<std::size_t>(services->values.max_payload + 4, kReadChunkBytes);
  }

 private:
  // Ends the engine, if one was made.
  void end_engine();

  alignas(detail::kEngineAlign) std::byte engine_room_[detail::kEngineBytes];
};

// Every session keeps one in its block (see build_session_context).
static_assert(sizeof(ClientSessionContext) <= 432, "the session context outgrew its room");

// The context has no virtual base, so the offset of its engine room is
// fixed, as offsetof finds it for a class that is not of standard layout.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
inline ClientSessionContext& ClientSessionContext::of_engine(const detail::Engine* engine) noexcept {
  constexpr std::size_t kRoomOffset = offsetof(ClientSessionContext, engine_room_);
  auto* room = reinterpret_cast<std::byte*>(const_cast<detail::Engine*>(engine));
  return *std::launder(reinterpret_cast<ClientSessionContext*>(room - kRoomOffset));
}
#pragma GCC diagnostic pop

// The client payload limit the capabilities choose.
inline std::uint32_t client_payload_limit_for(const SessionValues& values, const SessionCapabilities& caps) {
  return static_cast<std::uint32_t>(caps.client_max_payload ? values.brellix_client_max_payload
                                                            : values.default_client_max_payload);
}

inline std::uint32_t ClientSessionContext::client_payload_limit() const {
  return client_payload_limit_for(services->values, capabilities);
}

// "user=alice ip=192.0.2.7" or "user=- ip=...".
std::string identity_label(const ClientSessionContext& context);

}  // namespace brellix::session

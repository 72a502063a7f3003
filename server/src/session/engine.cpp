// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation, and its flow analysis takes the optional
// results of the biased waits (std::expected inside std::optional) for
// uninitialised; both are false reports in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <list>
#include <utility>
#include <variant>

#include "observability/event_line.h"
#include "protocol/browse_relay.h"
#include "protocol/channel_membership.h"
#include "protocol/channel_moderation.h"
#include "protocol/channel_talk.h"
#include "protocol/fields.h"
#include "protocol/global_user_list.h"
#include "protocol/hotlist_notices.h"
#include "protocol/link_payloads.h"
#include "protocol/login.h"
#include "protocol/moderation_commands.h"
#include "protocol/private_messages.h"
#include "protocol/qeb/hash.h"
#include "protocol/share_request.h"
#include "protocol/server_control.h"
#include "protocol/text_payload.h"
#include "protocol/transfer.h"
#include "protocol/user_info.h"
#include "session/dispatch_catalogue.h"
#include "session/message_parse.h"
#include "session/notices.h"
#include "support/crypto.h"
#include "support/unicode.h"

namespace brellix::session {

namespace {

using protocol::Message;
using protocol::SharedBytes;
using registry::OutboundItem;
using runtime::Awaitable;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

// A step of the session: continue (nothing) or the close reason.
using Step = std::optional<SessionCloseReason>;

template <typename T>
using Outcome = std::expected<T, SessionCloseReason>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void add_saturating(const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::uint64_t amount) {
  if (!counter) return;
  std::uint64_t current = counter->load(std::memory_order_relaxed);
  while (!counter->compare_exchange_weak(current, saturating_add(current, amount), std::memory_order_relaxed)) {
  }
}

std::uint64_t frames_length(const registry::EncodedFrames* frames) {
  std::uint64_t total = 0;
  if (frames == nullptr) return 0;
  for (const auto& frame : *frames) total = saturating_add(total, frame.size());
  return total;
}

// The socket-read branch of a wait. A read is started only for as many bytes
// as the decoder has room for; bytes read beyond what a take hands out stay in
// the reader (the pending input, at most one read buffer), so a full decoder
// stops the reading instead of piling input up. A take hands the handler a
// view of the reader's bytes, pushed into the decoder before the next arm.
class InputSource {
 public:
  explicit InputSource(ClientSessionContext& context) : context_(&context) {}
  InputSource(InputSource&& other) noexcept
      : context_(other.context_), inner_(std::move(other.inner_)), inner_size_(other.inner_size_) {
    other.inner_.reset();
  }
  ~InputSource() { disarm(); }

  std::optional<runtime::TakenBytes> try_take() {
    std::size_t want = plan();
    if (want == 0) return std::nullopt;
    return context_->reader->take(want);
  }

  void arm(const runtime::Waker& waker) {
    std::size_t want = plan();
    if (want == 0) {
      disarm();
      return;
    }
    if (!inner_ || inner_size_ != want) {
      inner_.reset();
      inner_.emplace(*context_->reader, want);
      inner_size_ = want;
    }
    inner_->arm(waker);
  }

  void disarm() {
    if (inner_) inner_->disarm();
  }

 private:
  std::size_t plan() const {
    const auto& decoder = context_->decoder;
    if (!decoder || decoder->failed()) return 0;
    std::size_t room = decoder->max_buffered_bytes() > decoder->buffered()
                           ? decoder->max_buffered_bytes() - decoder->buffered()
                           : 0;
    return std::min(room, context_->read_chunk);
  }

  ClientSessionContext* context_;
  std::optional<runtime::BufferedReader::Source> inner_;
  std::size_t inner_size_ = 0;
};

// The write branch of the frame writer: the whole buffer is handed to the
// stream at once; the branch is ready when the stream reports the outcome.
struct WriteState {
  std::mutex mutex;
  bool done = false;
  boost::system::error_code error;
  std::size_t written = 0;
  runtime::Waker waker;
  SharedBytes bytes;  // kept alive until the stream is done with it
};

class WriteSource {
 public:
  explicit WriteSource(std::shared_ptr<WriteState> state) : state_(std::move(state)) {}
  WriteSource(WriteSource&&) noexcept = default;
  ~WriteSource() { disarm(); }

  std::optional<runtime::ReadResult> try_take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) return std::nullopt;
    return runtime::ReadResult{state_->error, state_->written};
  }
  void arm(const runtime::Waker& waker) {
    std::lock_guard lock(state_->mutex);
    state_->waker = waker;
  }
  void disarm() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waker.reset();
  }

 private:
  std::shared_ptr<WriteState> state_;
};

// Kind 58's text and the converted message parked for dispatch next.
struct DeferredMessage {
  Message message;
  SharedBytes attached_text;
};

enum class SendForm : std::uint8_t { Watched, Unwatched, LoginPhase };

// The answer of a root request; not answered when it failed.
template <typename T>
struct RootAnswer {
  bool answered = false;
  T value{};
};

using ShareDoneOutput = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;

// One share-done operation, answered on `sender` when the totals are known.
Awaitable<void> compute_share_done(std::shared_ptr<ShareRuntime> share_runtime,
                                   std::shared_ptr<session_command::ShareSession> share_session,
                                   runtime::OneshotSender<ShareDoneOutput> sender) {
  auto totals = co_await share_runtime->share_done_totals(std::move(share_session));
  (void)sender.send(std::move(totals));
}

class Engine {
 public:
  explicit Engine(ClientSessionContext& context) : c_(context) {}

  Awaitable<SessionCloseReason> run();

 private:
  // --- waits and their branches ----------------------------------------
  template <typename R>
  auto stop_branch() {
    return runtime::branch(c_.stop->changed_source(),
                           [this](std::expected<void, runtime::WatchError> change) -> std::optional<R> {
                             if (!change || c_.stop->borrow()) return R(std::unexpect, close::Shutdown);
                             return std::nullopt;
                           });
  }

  // Switched off while the session writes what was queued before a close
  // signal: a second signal must not cut those writes short.
  template <typename R>
  auto close_branch() {
    return runtime::branch_if(!close_drain_deadline_, c_.close_receiver->changed_source(),
                              [this](std::expected<void, runtime::WatchError>) -> std::optional<R> {
                                close_signalled_ = true;
                                return R(std::unexpect, close::Backpressure);
                              });
  }

  template <typename R>
  auto held_branch() {
    return runtime::branch(c_.outbound->queue.source(),
                           [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<R> {
                             if (auto step = hold(std::move(item))) return R(std::unexpect, *step);
                             return std::nullopt;
                           });
  }

  template <typename R>
  auto read_branch() {
    return runtime::branch(InputSource(c_), [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return std::nullopt;
    });
  }

  template <typename R>
  auto deadline_branch(SessionCloseReason reason) {
    return runtime::branch(runtime::deadline(*c_.clock, login_deadline_),
                           [reason](std::monostate) -> std::optional<R> { return R(std::unexpect, reason); });
  }

  // Gives an item's cost back to the byte budget as it leaves the queue.
  void released(const OutboundItem& item) {
    if (c_.outbound->budget) c_.outbound->budget->give_back(registry::outbound_item_cost(item));
  }

  Step hold(std::expected<OutboundItem, runtime::QueueError> item) {
    if (!item) return close::Io;
    released(*item);
    return check_pending_bytes(c_.outbound->held, std::move(*item));
  }

  Step accept_input(const runtime::TakenBytes& read) {
    if (read.error) {
      return classify_read_error(read.error) == StreamFailure::PeerClosed ? close::PeerClosed : close::Io;
    }
    if (read.bytes.empty()) return close::PeerClosed;
    add_saturating(c_.received_bytes, read.bytes.size());
    std::string_view bytes(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
    if (!c_.decoder->push(bytes)) return close::Framing;
    return std::nullopt;
  }

  // --- forwarding ------------------------------------------------------
  Awaitable<Step> send_command(SessionCommand command, SendForm form);
  // The direct path: the command starts on this session's own executor.
  Step submit_direct(SessionCommand command);
  template <typename T>
  // kept alive by: the caller, which owns the channel end and awaits this call
  Awaitable<Outcome<T>> await_reply(runtime::OneshotReceiver<T>& receiver);
  Awaitable<Step> forward_frames(SessionCommand command, SendForm form, bool drain);
  Awaitable<Step> write_frames(registry::EncodedFrames frames);

  // --- outbound writing ------------------------------------------------
  Awaitable<Step> flush_held_outbound();
  Awaitable<Step> write_outbound_item(OutboundItem item);
  Awaitable<Step> write_item(OutboundItem item);
  Awaitable<Step> drain_outbound();
  Awaitable<void> write_queued_before_close();

  // --- frame writer ----------------------------------------------------
  Awaitable<Step> write_client_frame(SharedBytes bytes);

  // --- main loop -------------------------------------------------------
  Awaitable<SessionCloseReason> finish(SessionCloseReason provisional);
  Awaitable<Outcome<bool>> wait_step();
  Awaitable<Outcome<bool>> online_wait();

  // --- dispatch --------------------------------------------------------
  Awaitable<Step> dispatch(Message message, std::optional<SharedBytes> attached, bool negotiation,
                           bool from_decoder);
  // kept alive by: the caller, which owns the flag and awaits this call
  Awaitable<Step> dispatch_capability(Message message, bool negotiation, bool from_decoder, bool& claimed);
  Awaitable<Step> dispatch_catalogued(Message message, CatalogueEntry entry,
                                      std::optional<SharedBytes> attached);
  Awaitable<Step> dispatch_fallback(Message message);
  Awaitable<Step> write_direct_answer(std::expected<SharedBytes, protocol::FrameError> frame);
  Awaitable<Step> forward_share(Message message);
  Awaitable<Step> forward_channel_list(SessionCommand command);
  Awaitable<Step> forward_stream(SessionCommand command);
  Awaitable<Step> forward_membership(SessionCommand command);
  Awaitable<Step> forward_topic(SessionCommand command);
  Awaitable<Step> forward_transfer_counts(SessionCommand command);
  Awaitable<Step> forward_channel_query(Message message, protocol::PublicMessage parsed);
  Awaitable<Step> answer_share_terminal(Message message);
  Awaitable<Step> answer_share_storage_unavailable(Message message);
  Awaitable<Step> answer_share_command_degraded(Message message, std::string_view error_id);
  Awaitable<Step> answer_share_done(std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> output);
  void start_share_done();
  void cancel_pending_attaches(const Message& message);
  Awaitable<Step> hash_request(protocol::qeb::HashRequest request);
  template <typename T>
  Awaitable<Outcome<RootAnswer<T>>> run_share_root_request(Awaitable<std::expected<T, std::string>> request);
  bool share_usable() const;
  Awaitable<Step> start_attach();
  Awaitable<Step> attach_flushed(std::uint8_t byte);
  Awaitable<Step> settle_attach(AttachBatch batch, std::optional<std::vector<std::uint8_t>> answer);
  Awaitable<Step> hash_deadline();
  Awaitable<Step> hash_reply(Message message);
  Awaitable<Step> settle_hash_proof(ProofOutcome outcome, HashChallenge challenge, std::chrono::nanoseconds elapsed);
  Awaitable<Step> send_hash_lines(std::vector<std::string> lines);
  void note_unknown(std::uint16_t message_type);

  // --- login -----------------------------------------------------------
  Awaitable<Step> login_phase(Message message);
  Awaitable<Step> submit_login(Message message, protocol::LoginRequest login);
  Awaitable<Step> complete_login(session_command::LoginReply reply);
  Awaitable<Step> online_password_check();
  Awaitable<SessionCloseReason> reject_second_login();

  SessionCommand new_command(Kind kind, const Message& message) const;
  std::string label() const { return identity_label(c_); }

  ClientSessionContext& c_;
  runtime::SteadyTime login_deadline_{};
  std::optional<DeferredMessage> deferred_;
  // Set when a step already ran the session-end sequence.
  std::optional<SessionCloseReason> finished_;
  // The close signal ended the session; what was queued before it is still
  // written, each write ending by the drain deadline at the latest.
  bool close_signalled_ = false;
  std::optional<runtime::SteadyTime> close_drain_deadline_;
  // Share-done answers in the order of their 9240s; only the front is polled.
  std::list<runtime::OneshotReceiver<ShareDoneOutput>> share_done_;
  // Never ready: the source of the share-done branch while none is pending.
  std::pair<runtime::OneshotSender<ShareDoneOutput>, runtime::OneshotReceiver<ShareDoneOutput>> idle_pair_ =
      runtime::make_oneshot<ShareDoneOutput>();
  runtime::OneshotReceiver<ShareDoneOutput>& idle_share_done_ = idle_pair_.second;
  std::pair<runtime::OneshotSender<std::uint8_t>, runtime::OneshotReceiver<std::uint8_t>> idle_attach_flush_ =
      runtime::make_oneshot<std::uint8_t>();
  // A frame decoded while a share batch looked ahead, taken before the decoder.
  std::optional<Message> parked_;
  boost::asio::any_io_executor executor_;
};

// ======================================================================
// Forwarding

Awaitable<Step> Engine::send_command(SessionCommand command, SendForm form) {
  if (c_.dispatch) co_return submit_direct(std::move(command));
  using R = Outcome<std::monostate>;
  std::optional<SessionCommand> pending(std::move(command));
  std::optional<R> outcome;
  auto reserve = runtime::branch(
      EventQueueSender::ReserveSource(*c_.events),
      [&pending](std::expected<runtime::SlotPermit<SessionCommand>, runtime::QueueError> permit) -> std::optional<R> {
        if (!permit) return R(std::unexpect, close::EventQueueClosed);
        std::move(*permit).send(std::move(*pending));
        pending.reset();
        return R();
      });
  if (form == SendForm::Watched) {
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(reserve), held_branch<R>(),
                                read_branch<R>());
    outcome.emplace(co_await std::move(wait));
  } else if (form == SendForm::Unwatched) {
    auto wait = runtime::select(std::move(reserve), held_branch<R>(), read_branch<R>());
    outcome.emplace(co_await std::move(wait));
  } else {
    auto wait = runtime::select(stop_branch<R>(), deadline_branch<R>(close::EventQueueFull), std::move(reserve),
                                held_branch<R>(), read_branch<R>());
    outcome.emplace(co_await std::move(wait));
  }
  Step step;
  if (!*outcome) step = outcome->error();
  co_return step;
}

Step Engine::submit_direct(SessionCommand command) {
  if (!c_.dispatch->submit(std::move(command), executor_)) return close::EventQueueClosed;
  return std::nullopt;
}

template <typename T>
// kept alive by: the caller, which owns the channel end and awaits this call
Awaitable<Outcome<T>> Engine::await_reply(runtime::OneshotReceiver<T>& receiver) {
  using R = Outcome<T>;
  auto reply = runtime::branch(receiver.source(),
                               [](std::expected<T, runtime::OneshotError> value) -> std::optional<R> {
                                 if (!value) return R(std::unexpect, close::Io);
                                 return R(std::move(*value));
                               });
  auto wait =
      runtime::select(stop_branch<R>(), close_branch<R>(), std::move(reply), held_branch<R>(), read_branch<R>());
  co_return co_await std::move(wait);
}

Awaitable<Step> Engine::write_frames(registry::EncodedFrames frames) {
  Step step;
  for (const auto& frame : frames) {
    step = co_await write_client_frame(frame);
    if (step) break;
  }
  co_return step;
}

Awaitable<Step> Engine::forward_frames(SessionCommand command, SendForm form, bool drain) {
  auto [sender, receiver] = runtime::make_oneshot<session_command::FrameList>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), form);
  if (!step) {
    auto reply = co_await await_reply(receiver);
    if (!reply) {
      step = reply.error();
    } else {
      step = co_await write_frames(*reply);
      if (!step && drain) step = co_await drain_outbound();
    }
  }
  co_return step;
}

// ======================================================================
// Outbound writing

Awaitable<Step> Engine::flush_held_outbound() {
  Step step;
  auto& held = c_.outbound->held;
  while (!step && !held.items.empty()) {
    OutboundItem item = std::move(held.items.front());
    held.items.pop_front();
    std::uint64_t bytes = frames_length(item_frames(item));
    held.held_bytes = held.held_bytes > bytes ? held.held_bytes - bytes : 0;
    step = co_await write_item(std::move(item));
  }
  co_return step;
}

Awaitable<Step> Engine::write_outbound_item(OutboundItem item) {
  Step step = co_await flush_held_outbound();
  if (!step) step = co_await write_item(std::move(item));
  co_return step;
}

Awaitable<Step> Engine::write_item(OutboundItem item) {
  Step step;
  if (auto* plain = std::get_if<registry::FramesItem>(&item)) {
    step = co_await write_frames(plain->frames);
  } else if (std::holds_alternative<registry::FramesThenCloseItem>(item) ||
             std::holds_alternative<registry::AddressedFramesItem>(item)) {
    bool then_close = std::holds_alternative<registry::FramesThenCloseItem>(item);
    const registry::SessionKey& key = then_close ? std::get<registry::FramesThenCloseItem>(item).key
                                                 : std::get<registry::AddressedFramesItem>(item).key;
    const registry::OpenFlag& flag = then_close ? std::get<registry::FramesThenCloseItem>(item).open_flag
                                                : std::get<registry::AddressedFramesItem>(item).open_flag;
    const registry::EncodedFrames& frames = then_close ? std::get<registry::FramesThenCloseItem>(item).frames
                                                       : std::get<registry::AddressedFramesItem>(item).frames;
    bool for_this = c_.session_key && *c_.session_key == key && flag && flag == c_.terminal_handle;
    if (!for_this) {
      if (then_close && c_.registration) c_.registration->clear_terminal_close_mark();
    } else if (!flag->load(std::memory_order_acquire)) {
      if (c_.close_sender) registry::signal_close(*c_.close_sender);
      step = close::Backpressure;
    } else {
      step = co_await write_frames(frames);
      if (!step && then_close) step = close::Shutdown;
    }
  } else if (auto* barrier = std::get_if<registry::BarrierItem>(&item)) {
    if (barrier->reply) c_.flush_waiters.push_back(std::move(*barrier->reply));
  } else if (auto* receipt = std::get_if<registry::FramesWithReceiptItem>(&item)) {
    // The receipt fires once the session has used more input than was
    // buffered when these frames went out: a client that answers a probe
    // written behind them has read them.
    std::uint64_t unconsumed = c_.reader->retained() + c_.decoder->buffered() +
                               (c_.pushed_back ? c_.pushed_back->size() : 0) + c_.stream->decrypted_unread();
    step = co_await write_frames(receipt->frames);
    if (!step && receipt->reply) c_.receive_waiters.push_back({std::move(*receipt->reply), unconsumed});
  }
  co_return step;
}

Awaitable<Step> Engine::drain_outbound() {
  Step step = co_await flush_held_outbound();
  while (!step) {
    auto item = c_.outbound->queue.try_receive();
    if (!item) {
      if (item.error() == runtime::QueueError::Closed) step = close::Io;
      break;
    }
    released(*item);
    step = co_await write_outbound_item(std::move(*item));
  }
  co_return step;
}

// How long a closing session goes on writing what was queued before its
// close signal; a client that reads nothing does not hold the close up.
constexpr std::chrono::seconds kCloseDrainLimit{5};

// A notice queued right before the close signal (a ghost kill's) reaches
// the client: what the queue holds when the session closes is written, in
// order, until a write fails, an item closes the session itself or the
// limit passes.
Awaitable<void> Engine::write_queued_before_close() {
  if (!c_.outbound) co_return;
  close_drain_deadline_ = c_.clock->now() + kCloseDrainLimit;
  // Only what is queued now: producers that go on pushing do not keep a
  // closing session alive. A write may move later items into the held
  // list; those are written after the loop.
  std::size_t left = c_.outbound->queue.size();
  Step step = co_await flush_held_outbound();
  while (!step && left > 0 && c_.clock->now() < *close_drain_deadline_) {
    auto item = c_.outbound->queue.try_receive();
    if (!item) break;
    --left;
    released(*item);
    step = co_await write_outbound_item(std::move(*item));
  }
  if (!step && c_.clock->now() < *close_drain_deadline_) (void)co_await flush_held_outbound();
  close_drain_deadline_.reset();
}

// ======================================================================
// Frame writer

Awaitable<Step> Engine::write_client_frame(SharedBytes bytes) {
  using R = Outcome<runtime::ReadResult>;
  std::string identity = label();
  if (auto filtered = filter_oversize_frames(bytes, c_.client_payload_limit, c_.oversize_types, identity)) {
    bytes = std::move(*filtered);
  }
  Step step;
  if (!bytes.empty()) {
    if (c_.compression) {
      if (auto packed = compress_frame_runs(bytes, c_.client_payload_limit, c_.values.compression_threshold)) {
        bytes = std::move(*packed);
      }
    }
    auto started = c_.clock->now();
    auto state = std::make_shared<WriteState>();
    state->bytes = bytes;
    c_.stream->start_write(bytes.span(), [state](const boost::system::error_code& error, std::size_t written) {
      std::lock_guard lock(state->mutex);
      state->done = true;
      state->error = error;
      state->written = written;
      if (state->waker) state->waker->wake();
    });
    // Any change of the stop signal ends a write, false included: a write
    // that blocks while the listener is being stopped must not hold it up.
    auto stop = runtime::branch(c_.stop->changed_source(),
                                [](std::expected<void, runtime::WatchError>) -> std::optional<R> {
                                  return R(std::unexpect, close::Shutdown);
                                });
    auto written = runtime::branch(WriteSource(state), [](runtime::ReadResult result) -> std::optional<R> {
      return R(result);
    });
    auto drain_deadline = runtime::branch_if(
        close_drain_deadline_.has_value(),
        runtime::deadline(*c_.clock, close_drain_deadline_.value_or(runtime::SteadyTime{})),
        [](std::monostate) -> std::optional<R> { return R(std::unexpect, close::Backpressure); });
    auto wait = runtime::select(std::move(stop), close_branch<R>(), std::move(written), held_branch<R>(),
                                std::move(drain_deadline));
    auto outcome = co_await std::move(wait);
    if (!outcome) {
      step = outcome.error();
    } else if (outcome->error) {
      step = classify_write_error(outcome->error) == StreamFailure::PeerClosed ? close::PeerClosed : close::Io;
    } else {
      add_saturating(c_.sent_bytes, bytes.size());
      std::string_view cursor = bytes.view();
      std::optional<protocol::SplitFrame> last;
      while (auto frame = protocol::split_frame(cursor)) last = frame;
      if (last) {
        c_.activity.last_sent_type = last->message_type;
        c_.activity.last_sent_at = c_.clock->now();
        c_.activity.last_sent_payload_bytes = last->payload.size();
      }
    }
    auto waited = c_.clock->now() - started;
    if (!c_.slow_write_reported && waited >= c_.values.first_frame_timeout) {
      c_.slow_write_reported = true;
      auto type = last_whole_frame_type(bytes.view());
      observability::write_event_line(
          "BRELLIX_SLOW_WRITE {} message_type={} waited_ms={}", identity,
          type ? std::to_string(*type) : std::string("-"),
          std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    }
  }
  co_return step;
}

// ======================================================================
// Session end

Awaitable<SessionCloseReason> Engine::finish(SessionCloseReason provisional) {
  if (finished_) co_return *finished_;
  if (close_signalled_ && provisional == close::Backpressure) co_await write_queued_before_close();
  SessionCloseReason final_reason = provisional;
  if (c_.registration) {
    auto mark = c_.registration->read_terminal_close_mark();
    bool replaceable = provisional == close::Shutdown || provisional == close::Backpressure;
    if (mark && replaceable) {
      if (mark->kind == session_command::TerminalCloseMark::Kind::GhostKill) {
        final_reason = close::GhostKill;
        c_.ghost_kill = *mark;
      } else {
        final_reason = close::StatsPushFull;
      }
    }
  }
  std::string identity = label();
  if (c_.phase == SessionPhase::Authenticating && final_reason != close::Shutdown &&
      final_reason.kind != SessionCloseReason::Kind::RegisteredLoginRejected) {
    observability::write_event_line("BRELLIX_LOGIN_SESSION_ENDED {} before=answer end={}", identity,
                                    debug_text(final_reason));
  }
  c_.phase = SessionPhase::Closed;
  bool registry_failed = false;
  if (c_.registration) {
    if (auto done = c_.registration->withdraw_terminal_guarded(); !done) {
      observability::write_event_line("BRELLIX_SESSION_CLEANUP_FAILED {} operation=logical-disconnect error={}",
                                      identity, done.error());
      registry_failed = true;
    }
    if (auto done = c_.registration->clean_up_session(); !done) {
      observability::write_event_line("BRELLIX_SESSION_CLEANUP_FAILED {} operation=persist error={}", identity,
                                      done.error());
      registry_failed = true;
    }
    c_.registration.reset();
  }
  bool share_failed = false;
  auto share_session = std::move(c_.share_session);
  c_.share_session.reset();
  if (share_session) {
    auto runtime_handle = std::move(c_.share_runtime);
    c_.share_runtime.reset();
    if (runtime_handle) {
      auto released = co_await runtime_handle->release_session_shares(share_session);
      if (!released) {
        observability::write_event_line("BRELLIX_SHARE_SESSION_CLEANUP_FAILED {} error_id={}", identity,
                                        released.error());
        share_failed = true;
      }
    }
  }
  if (registry_failed) {
    final_reason = close::RegistryCleanupFailed;
  } else if (share_failed) {
    final_reason = close::ShareCleanupFailed;
  }
  finished_ = final_reason;
  co_return final_reason;
}

// ======================================================================
// Main loop

// One wait of the wait step. Answers true to take frames again, or the
// close reason.
Awaitable<Outcome<bool>> Engine::wait_step() {
  using R = Outcome<bool>;
  std::optional<R> outcome;
  if (!c_.outbound->held.items.empty()) {
    if (auto step = co_await flush_held_outbound()) outcome.emplace(std::unexpect, *step);
  }
  if (!outcome && c_.pushed_back) {
    auto bytes = std::move(*c_.pushed_back);
    c_.pushed_back.reset();
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!c_.decoder->push(view)) {
      outcome.emplace(std::unexpect, close::Framing);
    } else {
      outcome.emplace(true);
    }
  }
  if (!outcome && c_.phase != SessionPhase::Authenticating) {
    // The frame step has taken every complete frame, so a decoder without
    // room holds a frame that can never complete.
    const auto& decoder = *c_.decoder;
    if (decoder.failed() || decoder.buffered() >= decoder.max_buffered_bytes()) {
      outcome.emplace(std::unexpect, close::Framing);
    }
  }
  if (!outcome) {
    auto read_done = [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return R(true);
    };
    switch (c_.phase) {
      case SessionPhase::AwaitingLogin: {
        auto wait = runtime::select(stop_branch<R>(), deadline_branch<R>(close::LoginTimeout),
                                    runtime::branch(InputSource(c_), read_done));
        outcome.emplace(co_await std::move(wait));
        break;
      }
      case SessionPhase::Authenticating: {
        using Reply = std::expected<session_command::LoginReply, runtime::OneshotError>;
        std::optional<session_command::LoginReply> reply;
        auto answered = runtime::branch(c_.auth_receiver->source(), [&reply](Reply value) -> std::optional<R> {
          if (!value) return R(std::unexpect, close::AuthenticationChannelClosed);
          reply.emplace(std::move(*value));
          return R(true);
        });
        auto wait =
            runtime::select(stop_branch<R>(), deadline_branch<R>(close::LoginTimeout), std::move(answered));
        outcome.emplace(co_await std::move(wait));
        if (*outcome && reply) {
          if (auto step = co_await complete_login(std::move(*reply))) outcome.emplace(std::unexpect, *step);
        }
        break;
      }
      case SessionPhase::Online:
        outcome.emplace(co_await online_wait());
        break;
      case SessionPhase::Closed:
        outcome.emplace(std::unexpect, close::Io);
        break;
    }
  }
  co_return std::move(*outcome);
}

// What woke the online wait besides input and outbound items.
struct AttachFlushed {
  std::uint8_t byte = 1;
};
struct HashDeadlineReached {};

Awaitable<Outcome<bool>> Engine::online_wait() {
  using ShareDone = ShareDoneOutput;
  // Input was fed (take frames), an outbound item to write, a finished
  // share-done operation, the end of an attach's spool flush, or the hash
  // proof's deadline.
  using Event = std::variant<std::monostate, OutboundItem, ShareDone, AttachFlushed, HashDeadlineReached>;
  using R = Outcome<Event>;
  std::optional<Outcome<bool>> result;
  while (!result) {
    // The wait step begins again: what a write held meanwhile goes first.
    if (!c_.outbound->held.items.empty()) {
      if (auto step = co_await flush_held_outbound()) {
        result.emplace(std::unexpect, *step);
        break;
      }
    }
    auto outbound = runtime::branch(c_.outbound->queue.source(),
                                    [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<R> {
                                      if (!item) return R(std::unexpect, close::Io);
                                      released(*item);
                                      return R(Event(std::move(*item)));
                                    });
    bool flushing = c_.attaches.flush_done.has_value();
    auto flush_source = flushing ? c_.attaches.flush_done->source() : idle_attach_flush_.second.source();
    auto attach = runtime::branch_if(flushing, std::move(flush_source),
                                     [](std::expected<std::uint8_t, runtime::OneshotError> byte) -> std::optional<R> {
                                       // A lost completion counts as 1.
                                       return R(Event(AttachFlushed{byte ? *byte : std::uint8_t{1}}));
                                     });
    bool has_share_done = !share_done_.empty();
    auto share_source = has_share_done ? share_done_.front().source() : idle_share_done_.source();
    auto share = runtime::branch_if(has_share_done, std::move(share_source),
                                    [](std::expected<ShareDone, runtime::OneshotError> value) -> std::optional<R> {
                                      if (!value) return R(Event(ShareDone(std::unexpect, "share-done-lost")));
                                      return R(Event(std::move(*value)));
                                    });
    auto online_deadline = c_.hash_proof.online_deadline();
    auto proof = runtime::branch_if(online_deadline.has_value(),
                                    runtime::deadline(*c_.clock, online_deadline.value_or(runtime::SteadyTime{})),
                                    [](std::monostate) -> std::optional<R> { return R(Event(HashDeadlineReached{})); });
    auto input = runtime::branch(InputSource(c_), [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return R(Event(std::monostate{}));
    });
    auto flush = runtime::branch_if(!c_.flush_waiters.empty(), runtime::ReadyNow{},
                                    [this](std::monostate) -> std::optional<R> {
                                      for (auto& waiter : c_.flush_waiters) (void)waiter.send(std::monostate{});
                                      c_.flush_waiters.clear();
                                      return std::nullopt;
                                    });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(outbound), std::move(attach),
                                std::move(share), std::move(proof), std::move(input), std::move(flush));
    auto event = co_await std::move(wait);
    Step step;
    if (!event) {
      result.emplace(std::unexpect, event.error());
    } else if (std::holds_alternative<std::monostate>(*event)) {
      result.emplace(true);
    } else if (auto* item = std::get_if<OutboundItem>(&*event)) {
      step = co_await write_outbound_item(std::move(*item));
    } else if (auto* flushed = std::get_if<AttachFlushed>(&*event)) {
      step = co_await attach_flushed(flushed->byte);
    } else if (std::holds_alternative<HashDeadlineReached>(*event)) {
      step = co_await hash_deadline();
    } else {
      share_done_.pop_front();
      auto output = std::move(std::get<ShareDone>(*event));
      step = co_await answer_share_done(std::move(output));
    }
    if (step) result.emplace(std::unexpect, *step);
  }
  co_return std::move(*result);
}

Awaitable<SessionCloseReason> Engine::run() {
  executor_ = co_await boost::asio::this_coro::executor;
  std::optional<SessionCloseReason> reason;
  if (c_.stop->borrow()) reason = close::Shutdown;
  login_deadline_ = c_.login_deadline ? *c_.login_deadline : c_.clock->now() + c_.values.first_frame_timeout;
  while (!reason) {
    // Frame step.
    if (!c_.outbound->held.items.empty()) {
      if (auto step = co_await flush_held_outbound()) {
        reason = step;
        break;
      }
    }
    if (deferred_) {
      auto parked = std::move(*deferred_);
      deferred_.reset();
      if (auto step =
              co_await dispatch(std::move(parked.message), std::move(parked.attached_text), false, false)) {
        reason = step;
      }
      continue;
    }
    std::optional<Message> message;
    bool negotiation = false;
    bool from_decoder = false;
    if (c_.phase != SessionPhase::Authenticating) {
      if (!c_.unpacked.empty()) {
        message.emplace(std::move(c_.unpacked.front()));
        c_.unpacked.pop_front();
        advance_receive_waiters(c_.receive_waiters, 0);
      } else if (parked_) {
        message.emplace(std::move(*parked_));
        parked_.reset();
        from_decoder = true;
      } else {
        auto next = c_.decoder->next();
        if (!next) {
          reason = close::Framing;
          break;
        }
        if (*next) {
          message.emplace(std::move(**next));
          advance_receive_waiters(c_.receive_waiters, protocol::kFrameHeaderSize + message->payload.size());
          negotiation = std::exchange(c_.negotiation_pending, false);
          from_decoder = true;
        }
      }
    }
    if (message) {
      c_.activity.last_received_type = message->message_type;
      c_.activity.last_received_at = c_.clock->now();
      if (auto step = co_await dispatch(std::move(*message), std::nullopt, negotiation, from_decoder)) reason = step;
      continue;
    }
    // Wait step.
    auto waited = co_await wait_step();
    if (!waited) reason = waited.error();
  }
  co_return co_await finish(*reason);
}

// ======================================================================
// Commands

SessionCommand Engine::new_command(Kind kind, const Message& message) const {
  SessionCommand command;
  command.kind = kind;
  command.session = c_.session_key;
  command.message = message;
  command.utf8 = c_.raw_text ? 1 : 0;
  command.peer = c_.peer;
  command.channel_list = c_.channel_list;
  return command;
}

void Engine::note_unknown(std::uint16_t message_type) {
  if (!session_command::note_unknown_frame_type(c_.unknown_types, message_type)) return;
  observability::write_event_line("BRELLIX_UNKNOWN_FRAME_DROPPED {} message_type={}", label(), message_type);
}

Awaitable<Step> Engine::write_direct_answer(std::expected<SharedBytes, protocol::FrameError> frame) {
  Step step;
  if (!frame) {
    step = close::Framing;
  } else {
    step = co_await write_client_frame(std::move(*frame));
  }
  co_return step;
}

// ======================================================================
// Dispatch

Awaitable<Step> Engine::dispatch(Message message, std::optional<SharedBytes> attached, bool negotiation,
                                 bool from_decoder) {
  const std::uint16_t type = message.message_type;
  const bool online = c_.phase == SessionPhase::Online;
  Step step;
  bool handled = false;

  // 1. The extension's capability range.
  if (session_command::is_capability_range_type(type)) {
    step = co_await dispatch_capability(message, negotiation, from_decoder, handled);
    if (handled) co_return step;
  }
  // 2. Direct answers.
  if (!handled && type == 215) {
    co_return co_await write_direct_answer(protocol::encode_empty_typed_frame(217, c_.values.max_payload));
  }
  if (!handled && online && type == 4) {
    co_return co_await write_direct_answer(*protocol::echo_type4_frame(message, c_.values.max_payload));
  }
  if (!handled && online && type == 10123) {
    co_return co_await write_direct_answer(
        protocol::encode_typed_frame(10124, "0 0 0 0 0", c_.values.max_payload));
  }
  // 3. Ignored types.
  if (session_command::is_ignored_client_type(type)) co_return step;
  // 4. Early online rules.
  if (online) {
    if (type == 621) {
      bool due = !attached && c_.login_completed_at &&
                 c_.clock->now() - *c_.login_completed_at > c_.values.motd_interval;
      if (!due) co_return step;
    }
    if (type == 642) co_return step;
    if (type == 752) {
      auto first = protocol::first_words(message.payload.view(), 1);
      if (!first.empty() && session_command::names_equal_ignore_ascii_case(first.front(), "server")) {
        c_.activity.last_pong_at = c_.clock->now();
        if (c_.registration) c_.registration->mark_ping_answered();
        co_return step;
      }
    }
  }
  // 5. Before the login only the login family remains.
  if (!online) {
    if (c_.phase == SessionPhase::AwaitingLogin) {
      if (session_command::is_share_session_type(type)) co_return step;
      co_return co_await login_phase(message);
    }
    if (type == 2) co_return SessionCloseReason::rejected(LoginFrameError::second_login());
    co_return SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type));
  }
  // 7. A root search passed on by step 1.
  if (type == 9274) co_return co_await forward_share(message);
  // 6 to 11. The catalogue.
  if (auto entry = catalogue_entry(type)) co_return co_await dispatch_catalogued(message, *entry, attached);
  // 12. Fallback.
  co_return co_await dispatch_fallback(message);
}

Awaitable<Step> Engine::dispatch_capability(Message message, bool negotiation, bool from_decoder,
                                            // kept alive by: the caller, which owns the flag and awaits this call
                                            bool& claimed) {
  const std::uint16_t type = message.message_type;
  const bool online = c_.phase == SessionPhase::Online;
  Step step;
  claimed = true;
  if (online && type == 9274 && c_.capabilities.hash_proof) {
    auto request = protocol::qeb::parse_hash_request(message.payload.view());
    if (std::holds_alternative<protocol::qeb::Find>(request)) {
      // A root search is a share message.
      claimed = false;
      co_return step;
    }
    co_return co_await hash_request(std::move(request));
  }
  if (online && type == 9277 && c_.capabilities.hash_proof) {
    co_return co_await hash_reply(message);
  }
  if (online && type == 9240 && c_.capabilities.share_done) {
    start_share_done();
    co_return step;
  }
  if (online && type == 9230 && c_.capabilities.compression && from_decoder) {
    auto unpacked = unpack_compressed_container(message.payload.view(), c_.client_payload_limit);
    if (!unpacked) {
      observability::write_event_line("BRELLIX_QEB_CHUNK_REJECTED {} reason={} payload_len={}", label(),
                                      describe(unpacked.error()), message.payload.size());
      co_return close::Framing;
    }
    // Ahead of anything unpacked earlier and still waiting: the container's
    // messages follow the one that carried them.
    c_.unpacked.insert(c_.unpacked.begin(), std::make_move_iterator(unpacked->begin()),
                       std::make_move_iterator(unpacked->end()));
    co_return step;
  }
  if (type == 9200 && negotiation) {
    auto reply = negotiate_capabilities(message.payload.view(), false, true);
    if (!reply) co_return SessionCloseReason::rejected(LoginFrameError::malformed_login());
    auto frame = protocol::encode_typed_frame(reply->message_type, reply->payload, c_.values.max_payload);
    if (!frame) co_return close::Framing;
    step = co_await write_client_frame(std::move(*frame));
    if (!step) {
      c_.capabilities = reply->capabilities;
      c_.client_payload_limit = client_payload_limit_for(c_.values, c_.capabilities);
      c_.fingerprint = c_.capabilities.fingerprint ? std::make_shared<FingerprintCell>() : nullptr;
    }
    co_return step;
  }
  if (type == 9205 && c_.fingerprint) {
    if (record_client_fingerprint(*c_.fingerprint, message.payload.view())) {
      observability::write_event_line("BRELLIX_QEB_FINGERPRINT_MALFORMED {} payload_len={}", label(),
                                      message.payload.size());
    }
    co_return step;
  }
  note_unknown(type);
  co_return step;
}

// A channel command: '>' and a word, numeric ("603 ...") or "raw" with the
// type as its first argument. The converted message, or nothing.
std::optional<Message> read_channel_command(std::string_view text) {
  if (text.size() < 2 || text.front() != '>') return std::nullopt;
  std::string_view rest = text.substr(1);
  std::size_t word_end = rest.find(' ');
  std::string_view word = rest.substr(0, word_end);
  if (word.empty()) return std::nullopt;
  auto from_field_two = [](std::string_view line) -> std::string_view {
    auto field = protocol::locate_field(line, 1);
    return field ? line.substr(field->start) : std::string_view();
  };
  auto parse_type = [](std::string_view digits, bool plus_allowed) -> std::optional<std::uint16_t> {
    if (plus_allowed && !digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  std::optional<std::uint16_t> type;
  std::string_view payload;
  if (std::all_of(word.begin(), word.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    type = parse_type(word, false);
    payload = from_field_two(text.substr(1));
  } else if (session_command::names_equal_ignore_ascii_case(word, "raw")) {
    std::string_view args = from_field_two(text.substr(1));
    std::size_t space = args.find(' ');
    type = parse_type(args.substr(0, space), true);
    payload = from_field_two(args);
  }
  if (!type) return std::nullopt;
  return Message{*type, SharedBytes::copy_of(payload)};
}

Awaitable<Step> Engine::dispatch_catalogued(Message message, CatalogueEntry entry,
                                            std::optional<SharedBytes> attached) {
  const std::uint16_t type = message.message_type;
  Step step;
  if (entry.forwarding == Forwarding::ShareWait) co_return co_await forward_share(message);
  if ((type == 617 || type == 827 || type == 830) && !c_.channel_list) co_return close::Io;
  if ((type == 400 || type == 401) && !c_.user_name) co_return close::Io;
  if (!c_.session_key) co_return close::Io;

  Kind kind = entry.kind;
  SessionCommand command = new_command(kind, message);
  command.attached_text = attached;
  if (entry.malformed != MalformedRule::Unparsed) {
    auto parsed = parse_catalogued_message(message, c_.raw_text);
    if (parsed.malformed || !parsed.value) {
      switch (entry.malformed) {
        case MalformedRule::Drop: co_return step;
        case MalformedRule::OtherKind: kind = entry.malformed_kind; break;
        case MalformedRule::SameKind:
        case MalformedRule::Unparsed: break;
      }
      // 831: a text that does not decode counts as an unknown type.
      if (type == 831) {
        note_unknown(type);
        co_return step;
      }
    } else {
      command.parsed = std::move(parsed.value);
    }
  } else if (type == 600 && message.payload.empty()) {
    kind = Kind::InvalidArgumentsReply;
  }
  command.kind = kind;
  if (kind == Kind::InvalidArgumentsReply) {
    // The malformed kind carries the session key and the reply sender only.
    command.message = {};
    command.parsed.reset();
    command.attached_text.reset();
  }
  if (kind == Kind::OwnSpeedChange && command.parsed) {
    command.parsed = std::get<std::uint32_t>(*command.parsed);
  }
  if (kind == Kind::ServerLinksListing) {
    auto since_epoch = c_.clock->system_now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    command.request_time = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  }
  if (kind == Kind::TransferCountUpdate) co_return co_await forward_transfer_counts(std::move(command));
  const bool malformed_stream = entry.forwarding == Forwarding::Stream && kind != entry.kind;
  switch (entry.forwarding) {
    case Forwarding::Watched:
      step = co_await forward_frames(std::move(command), SendForm::Watched, entry.drain && kind == entry.kind);
      break;
    case Forwarding::Unwatched:
      step = co_await forward_frames(std::move(command), SendForm::Unwatched, entry.drain);
      break;
    case Forwarding::ChannelList:
      step = co_await forward_channel_list(std::move(command));
      break;
    case Forwarding::Stream:
      if (malformed_stream) {
        step = co_await forward_frames(std::move(command), SendForm::Watched, false);
      } else {
        step = co_await forward_stream(std::move(command));
      }
      break;
    case Forwarding::Membership:
      step = co_await forward_membership(std::move(command));
      break;
    case Forwarding::Topic:
      step = co_await forward_topic(std::move(command));
      break;
    case Forwarding::ChannelQuery: {
      const auto& parsed = std::get<protocol::PublicMessage>(*command.parsed);
      if (!attached && read_channel_command(parsed.text.view())) {
        step = co_await forward_channel_query(message, parsed);
      } else {
        step = co_await forward_frames(std::move(command), SendForm::Watched, true);
      }
      break;
    }
    case Forwarding::ShareWait:
      break;
  }
  co_return step;
}

Awaitable<Step> Engine::dispatch_fallback(Message message) {
  const std::uint16_t type = message.message_type;
  Step step;
  if (type == 7) co_return step;
  if (type == 11) co_return co_await online_password_check();
  if (type == 2) co_return co_await reject_second_login();
  if (type == 6 || session_command::is_server_link_type(type)) {
    co_return SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type));
  }
  note_unknown(type);
  co_return step;
}

// ======================================================================
// Special forwarding waits

Awaitable<Step> Engine::forward_channel_list(SessionCommand command) {
  using List = session_command::FrameList;
  using R = Outcome<std::variant<OutboundItem, List>>;
  auto [sender, receiver] = runtime::make_oneshot<List>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  std::optional<List> frames;
  while (!step && !frames) {
    // Items are written as they come; the socket is not read meanwhile.
    auto outbound = runtime::branch(c_.outbound->queue.source(),
                                    [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<R> {
                                      if (!item) return R(std::unexpect, close::Io);
                                      released(*item);
                                      return R(std::move(*item));
                                    });
    auto reply = runtime::branch(receiver.source(), [](std::expected<List, runtime::OneshotError> value)
                                                        -> std::optional<R> {
      if (!value) return R(std::unexpect, close::Io);
      return R(std::move(*value));
    });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(outbound), std::move(reply));
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (auto* item = std::get_if<OutboundItem>(&*event)) {
      step = co_await write_outbound_item(std::move(*item));
    } else {
      frames.emplace(std::move(std::get<List>(*event)));
    }
  }
  if (!step && frames) step = co_await write_frames(*frames);
  co_return step;
}

Awaitable<Step> Engine::forward_stream(SessionCommand command) {
  using Reply = session_command::IgnoreListReply;
  using Element = session_command::IgnoreListItem;
  using R = Outcome<std::optional<Element>>;  // nothing: the stream ended
  auto [sender, receiver] = runtime::make_oneshot<Reply>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  std::optional<Reply> reply;
  if (!step) {
    auto answer = co_await await_reply(receiver);
    if (!answer) {
      step = answer.error();
    } else if (!answer->stream) {
      step = close::Io;
    } else {
      reply.emplace(std::move(*answer));
    }
  }
  bool ended = false;
  while (!step && !ended) {
    auto element = runtime::branch(reply->stream->source(), [](std::expected<Element, runtime::QueueError> value)
                                                                -> std::optional<R> {
      if (!value) return R(std::optional<Element>());
      return R(std::optional<Element>(std::move(*value)));
    });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), held_branch<R>(), std::move(element));
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (!*event) {
      ended = true;
    } else if ((*event)->failure) {
      step = close::Io;
    } else {
      step = co_await write_client_frame(std::move((*event)->frame));
    }
  }
  co_return step;
}

Awaitable<Step> Engine::forward_membership(SessionCommand command) {
  auto [sender, receiver] = runtime::make_oneshot<session_command::MembershipReply>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  if (!step) {
    auto reply = co_await await_reply(receiver);
    if (!reply) {
      step = reply.error();
    } else {
      step = co_await write_frames(reply->frames);
      // The other members hear of it whether or not this client could be told.
      delivery::flush_membership_notifications(reply->batch);
    }
  }
  co_return step;
}

// Kind 89 answers nothing when the sender's terminal is not found.
Awaitable<Step> Engine::forward_transfer_counts(SessionCommand command) {
  using Answer = std::optional<session_command::FrameList>;
  auto [sender, receiver] = runtime::make_oneshot<Answer>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  if (!step) {
    auto reply = co_await await_reply(receiver);
    if (!reply) {
      step = reply.error();
    } else if (*reply) {
      step = co_await write_frames(**reply);
    }
  }
  co_return step;
}

Awaitable<Step> Engine::forward_topic(SessionCommand command) {
  Step step = co_await forward_frames(std::move(command), SendForm::Watched, false);
  if (!step) step = co_await flush_held_outbound();
  co_return step;
}

Awaitable<Step> Engine::forward_channel_query(Message message, protocol::PublicMessage parsed) {
  using Text = std::optional<SharedBytes>;
  SessionCommand command = new_command(Kind::ChannelMembershipQuery, message);
  command.channel = parsed.channel;
  command.message = {};
  auto [sender, receiver] = runtime::make_oneshot<Text>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  if (!step) {
    auto reply = co_await await_reply(receiver);
    if (!reply) {
      step = reply.error();
    } else if (*reply) {
      if (auto converted = read_channel_command(parsed.text.view())) {
        deferred_ = DeferredMessage{std::move(*converted), std::move(**reply)};
      }
    }
  }
  co_return step;
}

// ======================================================================
// Share messages

// A share change takes back the attaches still waiting for the files it names.
void Engine::cancel_pending_attaches(const Message& message) {
  if (!session_command::is_share_list_frame(message.message_type)) return;
  if (c_.attaches.queued.empty() && !c_.attaches.in_progress) return;
  auto parsed = protocol::parse_share_request(message);
  if (!parsed) return;
  std::visit(
      [this](const auto& request) {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, protocol::Share> || std::is_same_v<T, protocol::ShareGeneric>) {
          c_.attaches.cancel(request.entry.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::ShareBatch>) {
          for (const auto& entry : request.entries) c_.attaches.cancel(entry.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::Unshare>) {
          c_.attaches.cancel(request.raw_path);
        } else if constexpr (std::is_same_v<T, protocol::UnshareAll>) {
          c_.attaches.cancel(std::nullopt);
        }
      },
      parsed->request);
}

bool is_own_browse(const Message& message, const std::optional<std::string>& user_name) {
  if (message.message_type != 211 || !user_name) return false;
  auto target = protocol::first_words(message.payload.view(), 1);
  if (target.empty()) return false;
  return session_command::names_equal_ignore_ascii_case(target.front(), *user_name);
}

Awaitable<Step> Engine::forward_share(Message message) {
  const std::uint16_t type = message.message_type;
  if (!c_.share_runtime) co_return co_await answer_share_command_degraded(message, "runtime-unavailable");
  if (!c_.share_key || !c_.share_session || c_.share_runtime->state_code(*c_.share_session) < 7) {
    co_return co_await answer_share_storage_unavailable(message);
  }
  if (!c_.session_key) co_return co_await answer_share_command_degraded(message, "session-unavailable");

  SessionCommand command = new_command(Kind::ShareMessage, message);
  command.share_session = c_.share_session;
  cancel_pending_attaches(message);
  bool with_additions = false;
  if (session_command::is_share_list_frame(type)) {
    with_additions = type == 100 || type == 870 || type == 10300;
    // The share-list messages that already lie complete behind this one
    // travel in the same command.
    for (;;) {
      std::optional<Message> next;
      if (!c_.unpacked.empty()) {
        if (!session_command::is_share_list_frame(c_.unpacked.front().message_type)) break;
        next.emplace(std::move(c_.unpacked.front()));
        c_.unpacked.pop_front();
      } else {
        // Only frames already complete in the decoder; the socket is not read.
        auto decoded = c_.decoder->next();
        if (!decoded || !*decoded) break;
        advance_receive_waiters(c_.receive_waiters, protocol::kFrameHeaderSize + (*decoded)->payload.size());
        c_.activity.last_received_type = (*decoded)->message_type;
        c_.activity.last_received_at = c_.clock->now();
        if (!session_command::is_share_list_frame((*decoded)->message_type)) {
          parked_.emplace(std::move(**decoded));
          break;
        }
        next.emplace(std::move(**decoded));
      }
      std::uint16_t next_type = next->message_type;
      with_additions |= next_type == 100 || next_type == 870 || next_type == 10300;
      cancel_pending_attaches(*next);
      command.share_batch.push_back(std::move(*next));
    }
    command.share_pending = c_.share_runtime->begin_share_change(c_.share_session, with_additions);
  }
  std::shared_ptr<session_command::ShareSession> flush_handle;
  if (is_own_browse(message, c_.user_name)) flush_handle = c_.share_session;

  auto [sender, receiver] = runtime::make_oneshot<session_command::ShareReply>();
  command.reply = std::move(sender);
  Step step;
  if (flush_handle) {
    // Every share change sent before the browse is committed first.
    co_await c_.share_runtime->await_share_spool_flush(flush_handle);
  }
  // The send: items are written at once while the command waits for a slot.
  std::optional<SessionCommand> pending(std::move(command));
  if (!step && c_.dispatch) {
    step = submit_direct(std::move(*pending));
    pending.reset();
  }
  using SendEvent = std::variant<std::monostate, OutboundItem>;
  using RS = Outcome<SendEvent>;
  while (!step && pending) {
    auto outbound = runtime::branch(c_.outbound->queue.source(),
                                    [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<RS> {
                                      if (!item) return RS(std::unexpect, close::Io);
                                      released(*item);
                                      return RS(std::move(*item));
                                    });
    auto reserve = runtime::branch(
        EventQueueSender::ReserveSource(*c_.events),
        [&pending](std::expected<runtime::SlotPermit<SessionCommand>, runtime::QueueError> permit)
            -> std::optional<RS> {
          if (!permit) return RS(std::unexpect, close::EventQueueClosed);
          std::move(*permit).send(std::move(*pending));
          pending.reset();
          return RS(std::monostate{});
        });
    auto wait = runtime::select(stop_branch<RS>(), close_branch<RS>(), std::move(outbound), std::move(reserve),
                                read_branch<RS>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (auto* item = std::get_if<OutboundItem>(&*event)) {
      step = co_await write_outbound_item(std::move(*item));
    }
  }
  // The reply wait: items are still written at once.
  std::optional<session_command::ShareReply> reply;
  using ReplyEvent = std::variant<OutboundItem, session_command::ShareReply>;
  using RR = Outcome<ReplyEvent>;
  while (!step && !reply) {
    auto outbound = runtime::branch(c_.outbound->queue.source(),
                                    [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<RR> {
                                      if (!item) return RR(std::unexpect, close::Io);
                                      released(*item);
                                      return RR(std::move(*item));
                                    });
    auto answer = runtime::branch(
        receiver.source(),
        [](std::expected<session_command::ShareReply, runtime::OneshotError> value) -> std::optional<RR> {
          if (!value || !value->stream) return RR(std::unexpect, close::Io);
          return RR(std::move(*value));
        });
    auto wait = runtime::select(stop_branch<RR>(), close_branch<RR>(), std::move(outbound), std::move(answer),
                                read_branch<RR>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (auto* item = std::get_if<OutboundItem>(&*event)) {
      step = co_await write_outbound_item(std::move(*item));
    } else {
      reply.emplace(std::move(std::get<session_command::ShareReply>(*event)));
    }
  }
  // The result stream: items are held so that no frame comes between its
  // elements.
  using Element = std::optional<SharedBytes>;  // nothing: the stream ended
  using RE = Outcome<Element>;
  bool ended = false;
  while (!step && !ended) {
    auto element = runtime::branch(reply->stream->source(),
                                   [](std::expected<SharedBytes, runtime::QueueError> value) -> std::optional<RE> {
                                     if (!value) return RE(Element());
                                     return RE(Element(std::move(*value)));
                                   });
    auto wait = runtime::select(stop_branch<RE>(), close_branch<RE>(), held_branch<RE>(), std::move(element),
                                read_branch<RE>());
    auto event = co_await std::move(wait);
    if (!event) {
      step = event.error();
    } else if (!*event) {
      ended = true;
    } else {
      SharedBytes bytes = std::move(**event);
      if (c_.compression && bytes.size() < c_.client_payload_limit) {
        // Elements already waiting are joined up to the limit, so the
        // writer's compression sees runs across them.
        protocol::ByteBuffer joined(bytes.size());
        joined.append(bytes.view());
        while (joined.size() < c_.client_payload_limit) {
          auto more = reply->stream->try_receive();
          if (!more) break;
          joined.append(more->view());
        }
        bytes = joined.freeze();
      }
      step = co_await write_client_frame(std::move(bytes));
    }
  }
  co_return step;
}

Awaitable<Step> Engine::answer_share_terminal(Message message) {
  Step step;
  std::optional<SharedBytes> frame;
  if (message.message_type == 200) {
    auto encoded = protocol::encode_empty_typed_frame(202, c_.values.max_payload);
    if (encoded) {
      frame = std::move(*encoded);
    } else {
      observability::write_event_line("BRELLIX_SHARE_SEARCH_TERMINAL_DEGRADED {} error={}", label(),
                                      protocol::describe(encoded.error()));
    }
  } else if (message.message_type == 211) {
    auto encoded = protocol::encode_frame({213, message.payload}, c_.values.max_payload);
    if (encoded) {
      frame = std::move(*encoded);
    } else {
      observability::write_event_line("BRELLIX_SHARE_BROWSE_TERMINAL_DEGRADED {} error={}", label(),
                                      protocol::describe(encoded.error()));
    }
  }
  if (message.message_type == 9274) {
    auto request = protocol::qeb::parse_hash_request(message.payload.view());
    if (auto* find = std::get_if<protocol::qeb::Find>(&request)) {
      std::vector<std::string> lines;
      lines.push_back(protocol::qeb::format_end_line(find->root, 0));
      co_return co_await send_hash_lines(lines);
    }
  }
  if (frame) step = co_await write_client_frame(std::move(*frame));
  co_return step;
}

Awaitable<Step> Engine::answer_share_storage_unavailable(Message message) {
  Step step;
  if (!c_.share_unavailable_sent) {
    c_.share_unavailable_sent = true;
    observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED {} share-storage-unavailable message_type={}",
                                    label(), message.message_type);
    if (c_.login_settings) {
      auto settings = c_.login_settings();
      if (auto notice = share_unavailable_notice(settings, c_.raw_text, c_.values.max_payload)) {
        step = co_await write_client_frame(std::move(*notice));
      }
    }
  }
  if (!step) step = co_await answer_share_terminal(message);
  co_return step;
}

Awaitable<Step> Engine::answer_share_command_degraded(Message message, std::string_view error_id) {
  observability::write_event_line("BRELLIX_SHARE_COMMAND_DEGRADED {} {} message_type={}", label(), error_id,
                                  message.message_type);
  co_return co_await answer_share_terminal(message);
}

void Engine::start_share_done() {
  using ShareDone = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;
  auto [sender, receiver] = runtime::make_oneshot<ShareDone>();
  share_done_.push_back(std::move(receiver));
  bool usable = c_.share_runtime && c_.share_key && c_.share_session &&
                c_.share_runtime->state_code(*c_.share_session) >= 7;
  if (!usable) {
    (void)sender.send(ShareDone(std::unexpect, "share-unavailable"));
    return;
  }
  boost::asio::co_spawn(executor_, compute_share_done(c_.share_runtime, c_.share_session, std::move(sender)),
                        boost::asio::detached);
}

Awaitable<Step> Engine::answer_share_done(std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> output) {
  std::expected<SharedBytes, protocol::FrameError> frame;
  if (output) {
    frame = protocol::encode_typed_frame(9241, fmt::format("{} {}", output->first, output->second),
                                         c_.values.max_payload);
  } else {
    observability::write_event_line("BRELLIX_QEB_SHARE_DONE_FAILED {} error_id={}", label(), output.error());
    frame = protocol::encode_typed_frame(9242, "1", c_.values.max_payload);
  }
  co_return co_await write_direct_answer(std::move(frame));
}

// ======================================================================
// Hash attach

Awaitable<Step> Engine::send_hash_lines(std::vector<std::string> lines) {
  Step step;
  if (lines.empty()) co_return step;
  protocol::ByteBuffer joined;
  for (const auto& line : lines) {
    auto frame = protocol::encode_typed_frame(9275, line, c_.values.max_payload);
    if (!frame) co_return close::Framing;
    joined.append(frame->view());
  }
  co_return co_await write_client_frame(joined.freeze());
}

// A root request of the share side, run on a task of its own while the
// session keeps its connection serviced. Nothing when the share storage is
// not usable or it failed (the failure is logged).
template <typename T>
Awaitable<void> run_root_task(Awaitable<std::expected<T, std::string>> request,
                              runtime::OneshotSender<std::expected<T, std::string>> answer) {
  auto result = co_await std::move(request);
  (void)answer.send(std::move(result));
}

template <typename T>
Awaitable<Outcome<RootAnswer<T>>> Engine::run_share_root_request(Awaitable<std::expected<T, std::string>> request) {
  using Answer = std::expected<T, std::string>;
  using R = Outcome<RootAnswer<T>>;
  auto [sender, receiver] = runtime::make_oneshot<Answer>();
  boost::asio::co_spawn(executor_, run_root_task<T>(std::move(request), std::move(sender)), boost::asio::detached);
  // A stop change to false does not end this wait.
  auto answered = runtime::branch(receiver.source(), [this](std::expected<Answer, runtime::OneshotError> value)
                                                         -> std::optional<R> {
    if (!value) return R(std::unexpect, close::Io);
    if (!*value) {
      observability::write_event_line("BRELLIX_QEB_HASH_DEGRADED {} error_id={}", label(), value->error());
      return R(RootAnswer<T>{});
    }
    return R(RootAnswer<T>{true, std::move(**value)});
  });
  auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(answered), held_branch<R>(),
                              read_branch<R>());
  co_return co_await std::move(wait);
}

bool Engine::share_usable() const {
  return c_.share_runtime && c_.share_session && c_.share_runtime->state_code(*c_.share_session) >= 7;
}

Awaitable<void> flush_then_notify(std::shared_ptr<ShareRuntime> share_runtime,
                                  std::shared_ptr<session_command::ShareSession> share_session,
                                  runtime::OneshotSender<std::uint8_t> done) {
  co_await share_runtime->flush_share_spool(std::move(share_session));
  (void)done.send(0);
}

Awaitable<Step> Engine::hash_request(protocol::qeb::HashRequest request) {
  AttachBatch batch;
  if (auto* attach = std::get_if<protocol::qeb::Attach>(&request)) {
    for (auto& file : attach->files) {
      HashAttachEntry entry;
      entry.file_name = file.raw_name;
      if (c_.hash_proof.failed_roots.contains(file.root)) {
        entry.rejection = 4;
      } else {
        entry.request = std::move(file);
      }
      batch.push_back(std::move(entry));
    }
  } else {
    HashAttachEntry malformed;
    malformed.rejection = 1;
    batch.push_back(std::move(malformed));
  }
  c_.attaches.queued.push_back(std::move(batch));
  Step step = co_await start_attach();
  // The queue of attaches is bounded by the terminal's byte limit: past it
  // the session takes no further message until the batch in progress has
  // settled.
  while (!step && c_.attaches.in_progress && c_.attaches.queued_bytes() > c_.values.outbound_byte_limit) {
    using R = Outcome<std::uint8_t>;
    auto flushed = runtime::branch(c_.attaches.flush_done->source(),
                                   [](std::expected<std::uint8_t, runtime::OneshotError> byte) -> std::optional<R> {
                                     return R(byte ? *byte : std::uint8_t{1});
                                   });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(flushed), held_branch<R>(),
                                read_branch<R>());
    auto byte = co_await std::move(wait);
    if (!byte) {
      step = byte.error();
    } else {
      step = co_await attach_flushed(*byte);
    }
  }
  co_return step;
}

Awaitable<Step> Engine::start_attach() {
  Step step;
  while (!step && !c_.attaches.in_progress && !c_.attaches.queued.empty()) {
    AttachBatch batch = std::move(c_.attaches.queued.front());
    c_.attaches.queued.pop_front();
    bool has_request = std::any_of(batch.begin(), batch.end(), [](const auto& e) { return e.request.has_value(); });
    if (!has_request || !share_usable()) {
      step = co_await settle_attach(std::move(batch), std::nullopt);
      continue;
    }
    c_.attaches.in_progress.emplace(std::move(batch));
    // Shares announced just before the attach are committed first.
    auto [sender, receiver] = runtime::make_oneshot<std::uint8_t>();
    c_.attaches.flush_done.emplace(std::move(receiver));
    boost::asio::co_spawn(executor_, flush_then_notify(c_.share_runtime, c_.share_session, std::move(sender)),
                          boost::asio::detached);
  }
  co_return step;
}

Awaitable<Step> Engine::attach_flushed(std::uint8_t byte) {
  Step step;
  c_.attaches.flush_done.reset();
  AttachBatch batch = std::move(*c_.attaches.in_progress);
  c_.attaches.in_progress.reset();
  std::optional<std::vector<std::uint8_t>> answer;
  if (byte != 0) {
    observability::write_event_line("BRELLIX_QEB_HASH_DEGRADED {} error_id=attach-settle-lost", label());
  } else {
    std::vector<protocol::qeb::AttachedFile> files;
    for (const auto& entry : batch) {
      if (!entry.rejection && entry.request) files.push_back(*entry.request);
    }
    if (!files.empty() && share_usable()) {
      auto request = c_.share_runtime->attach_roots(c_.share_session, std::move(files));
      auto outcome = co_await run_share_root_request(std::move(request));
      if (!outcome) {
        step = outcome.error();
      } else if (outcome->answered) {
        answer = std::move(outcome->value);
      }
    }
  }
  if (!step) step = co_await settle_attach(std::move(batch), std::move(answer));
  if (!step) step = co_await start_attach();
  co_return step;
}

Awaitable<Step> Engine::settle_attach(AttachBatch batch, std::optional<std::vector<std::uint8_t>> answer) {
  std::size_t undecided = 0;
  for (const auto& entry : batch) undecided += entry.rejection ? 0 : 1;
  bool usable_answer = answer && answer->size() == undecided;
  std::size_t next_code = 0;
  bool accepted_any = false;
  for (auto& entry : batch) {
    if (entry.rejection) continue;
    if (!usable_answer) {
      entry.rejection = 2;
      continue;
    }
    switch ((*answer)[next_code++]) {
      case 0: accepted_any = true; break;
      case 1: entry.rejection = 2; break;
      default: entry.rejection = 3; break;
    }
  }
  auto& proof = c_.hash_proof;
  if (accepted_any && !proof.outstanding && !proof.next_due) proof.next_due = c_.clock->now() + proof.interval;
  std::vector<std::string> lines;
  for (const auto& entry : batch) {
    if (!entry.rejection) continue;
    std::optional<std::string_view> name;
    if (entry.file_name) name = *entry.file_name;
    lines.push_back(protocol::qeb::format_reject_line(*entry.rejection, name));
  }
  co_return co_await send_hash_lines(lines);
}

Awaitable<Step> Engine::hash_deadline() {
  Step step;
  auto& proof = c_.hash_proof;
  auto now = c_.clock->now();
  if (proof.outstanding && now >= proof.outstanding->reply_deadline) {
    auto challenge = *proof.outstanding;
    auto elapsed = proof.clear_challenge(now);
    co_return co_await settle_hash_proof(ProofOutcome::Timeout, challenge, elapsed);
  }
  if (!proof.outstanding && proof.next_due && now >= *proof.next_due) {
    std::array<std::uint8_t, 16> random{};
    (void)support::fill_random(random);
    std::uint64_t seed = 0;
    std::uint64_t piece_choice = 0;
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | random[static_cast<std::size_t>(i)];
    for (int i = 15; i >= 8; --i) piece_choice = (piece_choice << 8) | random[static_cast<std::size_t>(i)];
    ShareRuntime::PickedShare picked;
    if (share_usable()) {
      auto request = c_.share_runtime->pick_root(c_.share_session, seed);
      auto outcome = co_await run_share_root_request(std::move(request));
      if (!outcome) co_return outcome.error();
      if (outcome->answered) picked = outcome->value;
    }
    if (!picked.found) {
      // No share with a root: no challenge until an attach is accepted.
      proof.next_due.reset();
      co_return step;
    }
    HashChallenge challenge;
    challenge.root = picked.root;
    challenge.size = picked.size;
    challenge.piece = piece_choice % piece_count(picked.size);
    challenge.sent_at = c_.clock->now();
    challenge.reply_deadline = challenge.sent_at + proof.reply_timeout;
    proof.outstanding = challenge;
    proof.next_due.reset();
    co_return co_await write_direct_answer(protocol::encode_typed_frame(
        9276, protocol::qeb::format_challenge(challenge.root, challenge.piece), c_.values.max_payload));
  }
  co_return step;
}

Awaitable<Step> Engine::hash_reply(Message message) {
  Step step;
  auto& proof = c_.hash_proof;
  if (!proof.outstanding) co_return step;
  auto challenge = *proof.outstanding;
  auto answer = protocol::qeb::parse_proof_answer(message.payload);
  ProofOutcome outcome = ProofOutcome::Mismatch;
  if (auto* absent = std::get_if<protocol::qeb::Absent>(&answer)) {
    if (absent->root != challenge.root || absent->chunk_index != challenge.piece) co_return step;
    outcome = ProofOutcome::Absent;
  } else if (auto* piece = std::get_if<protocol::qeb::Proof>(&answer)) {
    if (piece->root != challenge.root || piece->chunk_index != challenge.piece) co_return step;
    outcome = protocol::qeb::verify_chunk_proof(challenge.root, challenge.size, challenge.piece, piece->nodes,
                                                piece->data.span())
                  ? ProofOutcome::Ok
                  : ProofOutcome::Mismatch;
  }
  auto elapsed = proof.clear_challenge(c_.clock->now());
  co_return co_await settle_hash_proof(outcome, challenge, elapsed);
}

Awaitable<Step> Engine::settle_hash_proof(ProofOutcome outcome, HashChallenge challenge,
                                          std::chrono::nanoseconds elapsed) {
  Step step;
  auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::string short_root = protocol::qeb::format_hash_hex(challenge.root).substr(0, 16);
  observability::write_event_line("BRELLIX_QEB_HASH_PROOF {} result={} root={} piece={} elapsed_ms={}", label(),
                                  outcome_text(outcome), short_root, challenge.piece, elapsed_ms);
  if (outcome == ProofOutcome::Ok || !share_usable()) co_return step;
  auto request = c_.share_runtime->remove_root(c_.share_session, challenge.root);
  auto removed = co_await run_share_root_request(std::move(request));
  if (!removed) co_return removed.error();
  if (!removed->answered || removed->value == 0) co_return step;
  c_.hash_proof.failed_roots.insert(challenge.root);
  if (c_.operation_log && c_.user_name) {
    observability::OperationEvent event;
    event.name = "transfer.hash_proof_failed";
    event.category = observability::OperationCategory::Transfer;
    event.with("username", *c_.user_name)
        .with("ip", c_.peer.ip_text())
        .with("root", short_root)
        .with("piece", challenge.piece)
        .with("elapsedMs", static_cast<std::uint64_t>(elapsed_ms < 0 ? 0 : elapsed_ms))
        .with("result", std::string(outcome_text(outcome)));
    if (observability::record_operation_event(c_.operation_log, event) != observability::OperationQueueResult::Queued) {
      observability::write_event_line("BRELLIX_OPERATION_LOG_DEGRADED event=transfer.hash_proof_failed");
    }
  }
  std::vector<std::string> lines;
  lines.push_back(protocol::qeb::format_removed_line(static_cast<std::uint16_t>(outcome), challenge.root));
  co_return co_await send_hash_lines(lines);
}

// ======================================================================
// Login

Awaitable<Step> Engine::login_phase(Message message) {
  const std::uint16_t type = message.message_type;
  Step step;
  if (type == 7) {
    SessionCommand command = new_command(Kind::NicknameCheck, message);
    auto [sender, receiver] = runtime::make_oneshot<SharedBytes>();
    command.reply = std::move(sender);
    step = co_await send_command(std::move(command), SendForm::LoginPhase);
    if (!step) {
      auto reply = co_await await_reply(receiver);
      step = reply ? co_await write_client_frame(std::move(*reply)) : Step(reply.error());
    }
    co_return step;
  }
  if (type == 11) {
    auto parsed = protocol::parse_password_check(message);
    if (parsed.status() != protocol::ParseStatus::Parsed) co_return step;
    SessionCommand command = new_command(Kind::PasswordCheck, message);
    command.logged_in = 0;
    auto [sender, receiver] = runtime::make_oneshot<session_command::PasswordCheckReply>();
    command.reply = std::move(sender);
    step = co_await send_command(std::move(command), SendForm::LoginPhase);
    if (!step) {
      auto reply = co_await await_reply(receiver);
      if (!reply) {
        step = reply.error();
      } else {
        using Form = session_command::PasswordCheckReply::Form;
        if (reply->form != Form::Silent && reply->frame) step = co_await write_client_frame(*reply->frame);
        if (!step && reply->form == Form::CheckRefusal) {
          step = SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::WrongPassword);
        }
      }
    }
    co_return step;
  }
  auto login = protocol::parse_login(message);
  if (login.is_other_type()) co_return SessionCloseReason::rejected(LoginFrameError::wrong_message_type(type));
  if (!login.is_parsed()) co_return SessionCloseReason::rejected(LoginFrameError::malformed_login());
  co_return co_await submit_login(message, login.value());
}

// The client text, decoded, trimmed and cut to 32 characters.
std::optional<std::string> client_label(std::string_view bytes, bool raw) {
  auto text = protocol::decode_payload_text(bytes, raw);
  if (!text) return std::nullopt;
  std::string_view trimmed = support::trim_white_space(*text);
  std::size_t offset = 0;
  std::size_t count = 0;
  while (offset < trimmed.size() && count < 32) {
    if (!support::next_code_point(trimmed, offset)) return std::nullopt;
    ++count;
  }
  return std::string(trimmed.substr(0, offset));
}

Awaitable<Step> Engine::submit_login(Message message, protocol::LoginRequest login) {
  (void)message;
  auto label_text = client_label(login.client_info.view(), c_.raw_text);
  if (!label_text) co_return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::InvalidLogin);
  if (!c_.login_settings) {
    co_return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::Infrastructure);
  }
  LoginSettings settings = c_.login_settings();
  auto identity = session_command::build_login_record(registry::SessionId::random(), c_.clock->system_now(), c_.peer,
                                                      std::move(*label_text), std::nullopt, settings.identity_text);
  if (!identity) co_return SessionCloseReason::registered_login_rejected(RegisteredLoginRejection::InvalidLogin);
  identity->local = c_.local ? *c_.local : c_.peer;
  c_.phase = SessionPhase::Authenticating;

  auto request = std::make_unique<session_command::LoginRequest>(*c_.egress, *c_.close_sender,
                                                                 std::move(*c_.auth_sender));
  c_.auth_sender.reset();
  if (!c_.capabilities.accepted.empty()) request->negotiated_capabilities = c_.capabilities.accepted;
  request->fingerprint = c_.fingerprint;
  request->nonce = c_.nonce;
  request->settings = settings.snapshot;
  request->identity = std::move(*identity);
  request->deadline = login_deadline_;
  request->login = login;
  request->raw_text = c_.raw_text;
  request->compression = c_.capabilities.compression;
  request->hash_proof = c_.capabilities.hash_proof;
  SessionCommand command = new_command(Kind::RegisteredLogin, Message{});
  command.login = std::move(request);
  co_return co_await send_command(std::move(command), SendForm::LoginPhase);
}

Awaitable<Step> Engine::complete_login(session_command::LoginReply reply) {
  Step step;
  if (auto* refused = std::get_if<session_command::LoginRejected>(&reply)) {
    co_return SessionCloseReason::registered_login_rejected(refused->rejection);
  }
  if (auto* notice = std::get_if<session_command::LoginRejectedWithNotice>(&reply)) {
    step = co_await write_client_frame(notice->frame);
    if (!step) step = SessionCloseReason::registered_login_rejected(notice->rejection);
    co_return step;
  }
  auto& accepted = std::get<session_command::LoginAccepted>(reply);
  if (c_.logged_in) std::exchange(c_.logged_in, nullptr)();
  c_.login_completed_at = c_.clock->now();
  c_.session_key = accepted.session_key;
  if (accepted.session_key && (!c_.share_runtime || accepted.share_session)) c_.share_key = accepted.session_key;
  c_.share_session = std::move(accepted.share_session);
  c_.terminal_handle = accepted.open_flag;
  c_.user_name = accepted.user_name;
  c_.registration = std::move(accepted.registration);
  c_.channel_list = accepted.channel_list;
  auto& welcome = accepted.welcome;
  c_.welcome_skip = welcome.skip;
  if (welcome.first) step = co_await write_client_frame(*welcome.first);
  c_.compression = c_.capabilities.compression;
  if (!step && !welcome.skip && welcome.second) step = co_await write_client_frame(*welcome.second);
  if (!step && !welcome.skip && welcome.third) step = co_await write_client_frame(*welcome.third);
  if (!step && !welcome.skip) step = co_await write_frames(welcome.list);
  if (!step && welcome.last) step = co_await write_client_frame(*welcome.last);
  if (!step && c_.login_settings) {
    LoginSettings settings = c_.login_settings();
    auto login_notice = login_notice_frame(settings.login_notice_enabled, settings.login_message_sender,
                                           settings.login_notice_body, welcome.skip, c_.raw_text,
                                           c_.values.max_payload);
    if (login_notice && *login_notice) step = co_await write_client_frame(std::move(**login_notice));
    if (!step && settings.consent_enabled && c_.user_name && c_.consent_status &&
        c_.consent_status(settings, *c_.user_name)) {
      auto consent = consent_notice_frame(settings.login_message_sender, settings.consent_body,
                                          settings.consent_accept_phrase, c_.raw_text, c_.values.max_payload);
      if (consent && *consent) step = co_await write_client_frame(std::move(**consent));
    }
  }
  if (!step) c_.phase = SessionPhase::Online;
  co_return step;
}

Awaitable<Step> Engine::online_password_check() {
  SessionCommand command = new_command(Kind::PasswordCheck, Message{11, {}});
  command.logged_in = 1;
  if (!c_.session_key) co_return close::Io;
  auto [sender, receiver] = runtime::make_oneshot<session_command::PasswordCheckReply>();
  command.reply = std::move(sender);
  Step step = co_await send_command(std::move(command), SendForm::Watched);
  if (!step) {
    auto reply = co_await await_reply(receiver);
    if (!reply) {
      step = reply.error();
    } else {
      using Form = session_command::PasswordCheckReply::Form;
      if (reply->form == Form::CheckAnswer || reply->form == Form::CheckRefusal) {
        observability::write_event_line("BRELLIX_PASSWORD_CHECK_DEGRADED {} online-response-invariant", label());
      } else if (reply->form == Form::Notice && reply->frame) {
        step = co_await write_client_frame(*reply->frame);
      }
    }
  }
  co_return step;
}

Awaitable<SessionCloseReason> Engine::reject_second_login() {
  SessionCommand command = new_command(Kind::RepeatedLogin, Message{});
  Step step;
  if (!c_.session_key) step = close::Io;
  if (!step) step = co_await forward_frames(std::move(command), SendForm::Watched, false);
  if (!step) step = SessionCloseReason::rejected(LoginFrameError::second_login());
  co_return co_await finish(*step);
}

}  // namespace

// ======================================================================

std::optional<SessionCloseReason> check_pending_bytes(HeldOutbound& held, registry::OutboundItem item) {
  std::uint64_t bytes = frames_length(item_frames(item));
  std::uint64_t total = saturating_add(held.held_bytes, bytes);
  if (!held.items.empty() && total > held.held_limit) return close::Backpressure;
  held.held_bytes = total;
  held.items.push_back(std::move(item));
  return std::nullopt;
}

void advance_receive_waiters(std::vector<ReceiveWaiter>& waiters, std::uint64_t consumed) {
  auto keep = waiters.begin();
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->remaining < consumed) {
      (void)it->notifier.send(std::monostate{});
      continue;
    }
    it->remaining -= consumed;
    if (keep != it) *keep = std::move(*it);
    ++keep;
  }
  waiters.erase(keep, waiters.end());
}

const registry::EncodedFrames* item_frames(const registry::OutboundItem& item) {
  if (auto* v = std::get_if<registry::FramesItem>(&item)) return &v->frames;
  if (auto* v = std::get_if<registry::FramesThenCloseItem>(&item)) return &v->frames;
  if (auto* v = std::get_if<registry::AddressedFramesItem>(&item)) return &v->frames;
  if (auto* v = std::get_if<registry::FramesWithReceiptItem>(&item)) return &v->frames;
  return nullptr;
}

std::string identity_label(const ClientSessionContext& context) {
  return identity_label(context.user_name ? std::optional<std::string_view>(*context.user_name) : std::nullopt,
                        context.peer.ip_text());
}

// kept alive by: the session runner, which owns the context and awaits the session
runtime::Awaitable<SessionCloseReason> run_client_session(ClientSessionContext& context) {
  auto engine = std::make_unique<Engine>(context);
  co_return co_await engine->run();
}

}  // namespace brellix::session

// GCC 12's flow analysis takes the optional results of the biased waits
// (std::expected inside std::optional) for uninitialised; a false report in
// this file's coroutines.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/engine.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "features/sharing/session_share_runtime.h"
#include "observability/event_line.h"
#include "protocol/frame.h"
#include "registry/terminal_egress.h"
#include "runtime/escaped_failure.h"
#include "runtime/frame_cache.h"
#include "session/engine_parts.h"

namespace brellix::session {

namespace detail {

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

// ======================================================================
// Session end

Awaitable<SessionCloseReason> Engine::finish(SessionCloseReason provisional) {
  if (finished_) co_return *finished_;
  retire_direct();
  if (close_signalled_ && provisional == close::Backpressure) co_await write_queued_before_close();
  SessionCloseReason final_reason = provisional;
  // Only a shutdown or a full queue gives way to a mark; any other end keeps
  // its reason, so the registry is not asked for the mark then.
  const bool replaceable = provisional == close::Shutdown || provisional == close::Backpressure;
  if (c().registration && replaceable) {
    if (auto mark = c().registration->read_terminal_close_mark()) {
      if (mark->kind == session_command::TerminalCloseMark::Kind::GhostKill) {
        final_reason = close::GhostKill;
        c().rare_parts().ghost_kill = *mark;
      } else {
        final_reason = close::StatsPushFull;
      }
    }
  }
  // The session's label is made only for a line that is written: a session
  // that ends cleanly writes none of these.
  if (c().phase == SessionPhase::Authenticating && final_reason != close::Shutdown &&
      final_reason.kind != SessionCloseReason::Kind::RegisteredLoginRejected) {
    observability::write_event_line("BRELLIX_LOGIN_SESSION_ENDED {} before=answer end={}", label(),
                                    debug_text(final_reason));
  }
  c().phase = SessionPhase::Closed;
  bool registry_failed = false;
  if (c().registration) {
    if (auto done = c().registration->withdraw_terminal_guarded(); !done) {
      observability::write_event_line("BRELLIX_SESSION_CLEANUP_FAILED {} operation=logical-disconnect error={}",
                                      label(), done.error());
      registry_failed = true;
    }
    if (auto done = c().registration->clean_up_session(); !done) {
      observability::write_event_line("BRELLIX_SESSION_CLEANUP_FAILED {} operation=persist error={}", label(),
                                      done.error());
      registry_failed = true;
    }
    c().end_registration();
  }
  bool share_failed = false;
  auto share_session = c().take_share_session();
  // A share session never opened has nothing to release, and none opens now.
  c().share_keyed = false;
  if (share_session) {
    // The share session was taken above: nothing uses the share side again.
    if (const auto& runtime_handle = c().services->share_runtime) {
      auto released = co_await (*runtime_handle)->release_session_shares(share_session);
      if (!released) {
        observability::write_event_line("BRELLIX_SHARE_SESSION_CLEANUP_FAILED {} error_id={}", label(),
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
// close reason. Not a coroutine itself: an online session with nothing held
// or pushed back waits in the online wait directly, one frame fewer while
// it is quiet. The frames of a wait that may stay parked for as long as the
// client is quiet get blocks of their own size, not the larger ones the
// thread's frame cache holds from the work just done; a wait that the park
// found ready ends within this turn, and its frames take the cached blocks
// (emptying the cache there cost each message several allocations).
Awaitable<Outcome<bool>> Engine::wait_step(bool ready) {
  // A session that was parked may still be idle here: the rest of a direct
  // send is not looked at (the marker it left is queued, and the online wait
  // writes the rest before what it takes).
  if (c().phase == SessionPhase::Online && !c().outbound.has_held() && !c().has_pushed_back() &&
      !decoder_stuck()) {
    if (!ready) runtime::release_cached_frames();
    return online_wait();
  }
  leave_idle();
  return wait_step_in_phase();
}

// The quiet park waits only on what needs no branch of the online wait's
// own: the rarer work (an attach's flush, share-done answers, the hash
// proof's deadline, barrier waiters, a close drain) takes the whole wait.
bool Engine::quiet_may_park() const {
  return c().phase == SessionPhase::Online && !c().outbound.has_held() && !c().has_pushed_back() &&
         !decoder_stuck() && !has_share_done() && !c().has_flush_waiters() && !draining_close() &&
         (!c().rare || (!c().rare->attaches.flush_done && !c().rare->hash_proof.online_deadline()));
}

// Whether a source of the park has something for the online wait, without
// taking it. The context keeps a sender of the outbound queue and the close
// signal for as long as it lives, so neither can close under the session:
// what they hold is all there is to see. The socket is ready once armed
// when no read is in flight (bytes or an error are retained).
// Items held or the rest of a direct send count too: a wake served in place
// leaves there what it could not write (see serve_parked_outbound).
bool Engine::quiet_ready() const {
  return quiet_ready_apart_from_outbound() || c().outbound.receiver.size() > 0 || c().outbound.has_held() ||
         has_direct_rest();
}

bool Engine::quiet_ready_apart_from_outbound() const {
  auto changed = [](const auto& receiver) {
    auto change = receiver.has_changed();
    return !change || *change;
  };
  return changed(c().stop) || changed(c().close_receiver) || c().reader.retained() > 0 ||
         (has_quiet_waits_ && !c().reader.read_in_flight());
}

namespace {

// The items one served wake takes from the queue, kept until their send is
// done; one list per worker thread, reused.
std::vector<registry::OutboundItem>& served_items() {
  thread_local std::vector<registry::OutboundItem> items;
  return items;
}

// The most bytes one send of a served wake gathers, and the most sends.
constexpr std::size_t kServedGatherLimit = 64 * 1024;
constexpr int kServedSends = 4;

}  // namespace

// A wake of the quiet park that only frames queued for the session caused
// (a channel's lines, most often): they go out here in one gathered send,
// on the session's executor, and the session stays parked, so that a line
// to a hundred idle members costs a hundred sends and no busy stretch. What
// this cannot write (another kind of item, frames for the frame writer's
// filter, a send that would wait or went out in part) is held, in queue
// order, for the busy stretch, which the park then finds ready.
bool Engine::serve_parked_outbound() {
  if (!has_quiet_waits_ || !idle_ || !has_direct_ || direct()->has_rest() || has_pending_write() ||
      quiet_ready_apart_from_outbound()) {
    return false;
  }
  auto& taken = served_items();
  // A backlog takes a few sends here; a longer one is left to the busy stretch.
  for (int send = 0; send < kServedSends; ++send) {
    taken.clear();
    std::size_t frames = 0;
    std::uint64_t bytes = 0;
    bool other = false;
    bool drained = false;
    // Taking the first item ends the queue's idle state: no producer hands
    // the writer anything until the session says it is idle again.
    while (frames < DirectWriter::kMaxGatheredFrames && bytes < kServedGatherLimit) {
      if (!c().outbound.receiver.try_receive_into(taken)) {
        drained = true;
        break;
      }
      const auto* plain = std::get_if<registry::FramesItem>(&taken.back());
      other = plain == nullptr || plain->frames.size() > DirectWriter::kMaxGatheredFrames - frames;
      if (!other) {
        frames += plain->frames.size();
        bytes += frames_length(&plain->frames);
      }
      if (other) break;
    }
    // Once the queue is found empty, whatever becomes ready wakes the park's
    // signal again (every source is still armed), and the park then asks
    // once more: nothing needs looking at after the send.
    if (taken.empty()) return true;
    const std::size_t sendable = other ? taken.size() - 1 : taken.size();
    const auto sent = sendable == 0 ? runtime::DirectTake::Refused
                                    : direct()->send_gathered(std::span(taken.data(), sendable));
    if (sent == runtime::DirectTake::Taken && !other) {
      taken.clear();
      c().outbound.receiver.set_idle(true);
      if (drained) return true;
      continue;
    }
    auto& held = c().outbound.held_part(c().services->values.outbound_byte_limit);
    // The rest of a send that went out in part is written first by the busy
    // stretch; the marker only makes it look.
    if (sent == runtime::DirectTake::TakenWithRest) held.items.emplace_back(registry::BarrierItem{});
    for (std::size_t i = sent == runtime::DirectTake::Refused ? 0 : sendable; i < taken.size(); ++i) {
      held.held_bytes = saturating_add(held.held_bytes, registry::outbound_item_cost(taken[i]));
      held.items.push_back(std::move(taken[i]));
    }
    taken.clear();
    return false;
  }
  // Items are left whose wake was this one: the busy stretch takes them.
  return false;
}

Engine::Park Engine::park_quietly() {
  if (!has_quiet_waits_) {
    if (!quiet_may_park() || has_direct_rest()) return Park::Unable;
    if (quiet_ready()) return Park::Ready;
    release_decoder_block();
    if (rare_ && !rare_->in_use()) rare_.reset();
    c().outbound.held.reset();
    runtime::Waker waker = c().quiet_signal().shared();
    QuietWaits& waits = arm_quiet_waits();
    waits.stop.arm(waker);
    waits.close.arm(waker);
    waits.outbound.arm(waker);
    if (auto* input = waits.input()) input->arm(waker);
    // The park's wait may last as long as the client is quiet: its frame
    // gets a block of its own size (see wait_step). A session that parks
    // off its frames keeps none: the frames it frees go to the thread's
    // cache, for its own wake or the next session's.
    if (!park_link_.available()) runtime::release_cached_frames();
  }
  // Armed first, then looked at: what became ready before the arming is
  // seen here, what becomes ready after it wakes the signal.
  if (!quiet_ready()) {
    enter_idle();
    return Park::Parked;
  }
  drop_quiet_waits();
  return Park::Ready;
}

// A drained decoder still holds the block its last frames were cut from (the
// login's, for a session that went quiet after it). A parked session gives it
// back: a fresh decoder with the same limits starts empty, and the next bytes
// get a block of their own size. Messages handed out keep their own share.
void Engine::release_decoder_block() {
  auto& decoder = c().decoder;
  if (decoder.buffered() != 0 || decoder.failed()) return;
  if (auto fresh = protocol::FrameDecoder::create(decoder.max_payload(), decoder.max_buffered_bytes())) {
    decoder = std::move(*fresh);
  }
}

// The frame step has taken every complete frame, so a decoder without room
// holds a frame that can never complete.
bool Engine::decoder_stuck() const {
  const auto& decoder = c().decoder;
  return decoder.failed() || decoder.buffered() >= decoder.max_buffered_bytes();
}

Awaitable<Outcome<bool>> Engine::wait_step_in_phase() {
  using R = Outcome<bool>;
  std::optional<R> outcome;
  if (c().outbound.has_held() || has_direct_rest()) {
    if (auto step = co_await flush_held_outbound()) outcome.emplace(std::unexpect, *step);
  }
  if (!outcome && c().has_pushed_back()) {
    auto bytes = std::move(*c().login->pushed_back);
    c().login->pushed_back.reset();
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!c().decoder.push(view)) {
      outcome.emplace(std::unexpect, close::Framing);
    } else {
      outcome.emplace(true);
    }
  }
  if (!outcome && c().phase != SessionPhase::Authenticating && decoder_stuck()) {
    outcome.emplace(std::unexpect, close::Framing);
  }
  if (!outcome) {
    auto read_done = [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return R(true);
    };
    switch (c().phase) {
      case SessionPhase::AwaitingLogin: {
        auto wait = runtime::select(stop_branch<R>(), deadline_branch<R>(close::LoginTimeout),
                                    runtime::branch(InputSource(c()), read_done));
        outcome.emplace(co_await std::move(wait));
        break;
      }
      case SessionPhase::Authenticating:
        outcome.emplace(co_await authenticating_wait());
        break;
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

// The login's answer, in a frame of its own: the answer and the wait for it
// would take the frame of every other phase's wait past the blocks a worker
// keeps for frames.
Awaitable<Outcome<bool>> Engine::authenticating_wait() {
  using R = Outcome<bool>;
  using Reply = std::expected<session_command::LoginReply, runtime::OneshotError>;
  std::optional<session_command::LoginReply> reply;
  auto answered = runtime::branch(c().login->auth_receiver->source(), [&reply](Reply value) -> std::optional<R> {
    if (!value) return R(std::unexpect, close::AuthenticationChannelClosed);
    reply.emplace(std::move(*value));
    return R(true);
  });
  auto wait = runtime::select(stop_branch<R>(), deadline_branch<R>(close::LoginTimeout), std::move(answered));
  R outcome = co_await std::move(wait);
  if (outcome && reply) {
    if (auto step = co_await complete_login(std::move(*reply))) outcome = R(std::unexpect, *step);
  }
  co_return outcome;
}

namespace {

// The source of a branch that is switched off while there is nothing to
// wait for: no primitive stands behind it then.
template <typename Source>
class OptionalSource {
 public:
  OptionalSource() = default;
  explicit OptionalSource(Source source) : source_(std::move(source)) {}

  auto try_take() -> decltype(std::declval<Source&>().try_take()) {
    if (!source_) return std::nullopt;
    return source_->try_take();
  }
  void arm(const runtime::Waker& waker) {
    if (source_) source_->arm(waker);
  }
  void disarm() {
    if (source_) source_->disarm();
  }

 private:
  std::optional<Source> source_;
};

// What woke the online wait: input was fed (take frames), an outbound item
// to write, a finished share-done operation, the end of an attach's spool
// flush (with its byte), the hash proof's deadline, or barrier waiters
// answered (the session may then park quietly). Small on purpose: a
// quiet session keeps the wait's result type twice in its parked frames;
// the items themselves wait in the online wait's own frame.
enum class Woken : std::uint8_t { Input, Outbound, ShareDone, AttachFlushed, HashDeadline, BarriersAnswered };
struct WokenBy {
  Woken kind = Woken::Input;
  std::uint8_t byte = 1;
};

}  // namespace

namespace {

// Ready, when nothing else is, while the session holds barrier waiters to
// answer; changed only by the session's own task, so nothing to arm.
struct FlushWaitersSource {
  // The context's slot, not the part: the part may go while the wait lives.
  const std::unique_ptr<SessionWaiters>* waiters;
  std::optional<std::monostate> try_take() {
    if (!*waiters || (*waiters)->flush.empty()) return std::nullopt;
    return std::monostate{};
  }
  void arm(const runtime::Waker&) {}
  void disarm() {}
};

}  // namespace

Awaitable<Outcome<bool>> Engine::online_wait() {
  using ShareDone = ShareDoneOutput;
  using R = Outcome<WokenBy>;
  std::optional<Outcome<bool>> result;
  // The item a branch took, for the work the wake starts.
  std::variant<std::monostate, OutboundItem, ShareDone> taken;
  // The branches are built outside this frame and live only in the
  // select's: a parked session keeps one copy of them, not two.
  auto next_event = [this, &taken] {
    auto outbound = runtime::branch(
        c().outbound.receiver.source(),
        [this, &taken](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<R> {
          if (!item) return R(std::unexpect, close::Io);
          taken.emplace<OutboundItem>(std::move(*item));
          return R(WokenBy{Woken::Outbound});
        });
    RareSessionParts* rare = c().rare.get();
    bool flushing = rare != nullptr && rare->attaches.flush_done.has_value();
    using FlushSource = runtime::OneshotReceiver<std::uint8_t>::Source;
    auto flush_source =
        flushing ? OptionalSource<FlushSource>(rare->attaches.flush_done->source()) : OptionalSource<FlushSource>();
    auto attach = runtime::branch_if(flushing, std::move(flush_source),
                                     [](std::expected<std::uint8_t, runtime::OneshotError> byte) -> std::optional<R> {
                                       // A lost completion counts as 1.
                                       return R(WokenBy{Woken::AttachFlushed, byte ? *byte : std::uint8_t{1}});
                                     });
    bool share_pending = has_share_done();
    using ShareSource = runtime::OneshotReceiver<ShareDone>::Source;
    auto share_source = share_pending ? OptionalSource<ShareSource>(rare_->share_done.front().source())
                                      : OptionalSource<ShareSource>();
    auto share = runtime::branch_if(
        share_pending, std::move(share_source),
        [&taken](std::expected<ShareDone, runtime::OneshotError> value) -> std::optional<R> {
          if (!value) {
            taken.emplace<ShareDone>(std::unexpect, "share-done-lost");
          } else {
            taken.emplace<ShareDone>(std::move(*value));
          }
          return R(WokenBy{Woken::ShareDone});
        });
    auto online_deadline = rare != nullptr ? rare->hash_proof.online_deadline() : std::nullopt;
    auto proof = runtime::branch_if(online_deadline.has_value(),
                                    runtime::deadline(*c().services->clock,
                                                      online_deadline.value_or(runtime::SteadyTime{})),
                                    [](std::monostate) -> std::optional<R> { return R(WokenBy{Woken::HashDeadline}); });
    auto input = runtime::branch(InputSource(c()), [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return R(WokenBy{Woken::Input});
    });
    // Ready only while barrier waiters are left, when nothing else is.
    auto flush = runtime::branch_if(c().has_flush_waiters(), FlushWaitersSource{&c().waiters},
                                    [this](std::monostate) -> std::optional<R> {
                                      for (auto& waiter : c().waiters->flush) (void)waiter.send(std::monostate{});
                                      // Their blocks go too: most logins bring a barrier,
                                      // and a parked session would keep them for good.
                                      std::vector<registry::WrittenReply>().swap(c().waiters->flush);
                                      c().drop_waiters_if_none();
                                      return R(WokenBy{Woken::BarriersAnswered});
                                    });
    auto wait = runtime::select(stop_branch<R>(), close_branch<R>(), std::move(outbound), std::move(attach),
                                std::move(share), std::move(proof), std::move(input), std::move(flush));
    return wait;
  };
  auto wait = next_event();
  // Idle until the wait ends: an item taken by its outbound branch ends the
  // idle state in the same lock take, anything else right after.
  enter_idle();
  auto event = co_await std::move(wait);
  leave_idle();
  // The event's work is started here and awaited once: its arguments live
  // in its own frame, not in this one.
  std::optional<Awaitable<Step>> work;
  if (!event) {
    result.emplace(std::unexpect, event.error());
  } else {
    switch (event->kind) {
      case Woken::Input:
      case Woken::BarriersAnswered:
        result.emplace(true);
        break;
      case Woken::Outbound:
        work.emplace(write_outbound_gathered(std::move(std::get<OutboundItem>(taken))));
        break;
      case Woken::AttachFlushed:
        work.emplace(attach_flushed(event->byte));
        break;
      case Woken::HashDeadline:
        work.emplace(hash_deadline());
        break;
      case Woken::ShareDone:
        rare_->share_done.pop_front();
        work.emplace(answer_share_done(std::move(std::get<ShareDone>(taken))));
        break;
    }
    taken.emplace<std::monostate>();
  }
  // After its work the session goes back to its loop, which takes frames
  // (none are new) and then parks quietly again, or waits here once more.
  if (work) {
    Step step = co_await std::move(*work);
    if (step) {
      result.emplace(std::unexpect, *step);
    } else {
      result.emplace(true);
    }
  }
  co_return std::move(*result);
}

// The frame step, decided without awaiting: what is held goes out first,
// then a parked message, then the next decoded one. Answers the work to
// await, or sets the close reason, or neither (wait for more).
std::optional<Awaitable<Step>> Engine::take_frame_step(Step& ended) {
  std::optional<Awaitable<Step>> work;
  if (c().outbound.has_held() || has_direct_rest()) {
    work.emplace(flush_held_outbound());
    return work;
  }
  if (rare_ && rare_->deferred) {
    auto parked = std::move(*rare_->deferred);
    rare_->deferred.reset();
    work.emplace(dispatch(std::move(parked.message), std::move(parked.attached_text), false, false));
    return work;
  }
  if (c().phase == SessionPhase::Authenticating) return work;
  std::optional<Message> message;
  bool negotiation = false;
  bool from_decoder = false;
  if (c().rare && !c().rare->unpacked.empty()) {
    message.emplace(std::move(c().rare->unpacked.front()));
    c().rare->unpacked.pop_front();
    advance_receipts(0);
  } else if (rare_ && rare_->parked) {
    message.emplace(std::move(*rare_->parked));
    rare_->parked.reset();
    from_decoder = true;
  } else {
    auto decoded = c().decoder.next();
    if (!decoded) {
      ended = close::Framing;
      return work;
    }
    if (*decoded) {
      message.emplace(std::move(**decoded));
      advance_receipts(protocol::kFrameHeaderSize + message->payload.size());
      negotiation = c().negotiation_pending;
      c().negotiation_pending = false;
      from_decoder = true;
    }
  }
  if (message) {
    c().activity.note_received(message->message_type, c().services->clock->now());
    work.emplace(dispatch(std::move(*message), std::nullopt, negotiation, from_decoder));
  }
  return work;
}

namespace {

// Tells the session's tail what escaped the session, when it has a tail and
// the escape is a failure, not a cancellation; answers whether it did. Not
// in the session loop: its text would take room in the loop's frame for the
// whole session.
bool told_tail_of_escape(ClientSessionContext& context, std::exception_ptr error) {
  auto failure = runtime::escaped_failure(std::move(error));
  if (!failure || !context.tail) return false;
  context.tail->failed(context.peer, *failure);
  return true;
}

// The close reason of a wait step that ended the session, if it did.
std::optional<SessionCloseReason> error_of(const Outcome<bool>& waited) {
  if (waited) return std::nullopt;
  return waited.error();
}

}  // namespace

// The session loop stays small: it is suspended for the whole life of a
// quiet session, so the work of a busy stretch (the frame steps, their
// messages and temporaries, the waits that are not the quiet park) runs in a
// frame of its own that ends before the session parks. It also ends the
// connection, so that a quiet session keeps no frame above it. A session
// whose connection left it a tail runs as a task of its own: what escapes it
// is told to the tail, and only this session ends; cancellation goes on up,
// as does all that escapes a session without a tail.
template <typename R>
Awaitable<R> Engine::run(std::unique_ptr<ClientSessionContext> context, SessionEnd end, bool aborted) {
  bool escaped = false;
  try {
    // The park's wait ended as a cancelled wait ends.
    if (aborted) throw boost::system::system_error(boost::asio::error::operation_aborted);
    // A quiet online session is parked here until something is ready; the
    // busy stretch then takes it. Run as a task of a set, it parks with no
    // frame at all: the context goes to the park, and the wake runs this
    // function again as the same task. The final close reason is the
    // engine's (`finished_`), not a variable of this frame.
    while (!co_await context->engine()->run_busy()) {
      if constexpr (std::is_void_v<R>) {
        Engine& engine = *context->engine();
        if (engine.park_link_.available()) {
          engine.end_ = end;
          runtime::WakeSignal& signal = context->quiet_signal();
          engine.park_link_.park(signal, context.release());
          co_return;
        }
      }
      co_await context->engine()->quiet_wait();
    }
  } catch (...) {
    escaped = told_tail_of_escape(*context, std::current_exception());
    if (!escaped) throw;
  }
  co_return end_run<R>(std::move(context), end, escaped);
}

template <typename R>
R Engine::end_run(std::unique_ptr<ClientSessionContext> context, SessionEnd end, bool escaped) {
  if (escaped) {
    // No close lines: the session did not come to an end of its own.
    context.reset();
    if constexpr (!std::is_void_v<R>) return SessionCloseReason(close::Io);
  } else {
    const SessionCloseReason reason = *context->engine()->finished_;
    // The context owns the engine: nothing of either is touched after this.
    hand_to_end(std::move(context), end, reason);
    if constexpr (!std::is_void_v<R>) return reason;
  }
}

// One busy stretch of the session: from its start, or from a quiet park
// that something ended, until it parks quietly again (false) or ends (true,
// after the session-end steps, which leave the final reason in `finished_`).
// Coming back from a park it asks the park again before it waits, as it did
// before the park: nothing fed the decoder meanwhile.
Awaitable<bool> Engine::run_busy() {
  Step reason;
  // The park leaves its sources armed, and only the park: armed here means
  // the last stretch ended in a park, and this one starts from it.
  bool parked = has_quiet_waits_;
  if (!parked) {
    co_await learn_executor();
    reason = start();
  }
  while (!reason) {
    if (!parked) {
      // The step's work only: its close reason goes straight to `reason`.
      std::optional<Awaitable<Step>> work = take_frame_step(reason);
      if (reason) break;
      if (work) {
        // What the frames of this read send to other terminals is pushed
        // once they are all taken: one write per terminal, not per frame.
        registry::open_output_batch();
        reason = co_await std::move(*work);
        continue;
      }
    }
    parked = false;
    registry::end_output_batch();
    // Wait step: parks quietly when nothing is ready, else the online wait
    // (or the phase's) takes it.
    const Park park = park_quietly();
    if (park == Park::Parked) co_return false;
    reason = error_of(co_await wait_step(park == Park::Ready));
  }
  registry::end_output_batch();
  (void)co_await finish(*reason);
  co_return true;
}

// The helpers below keep the temporaries of the session loop's steps (an
// executor is 56 bytes) out of its frame, which a quiet session keeps for as
// long as it lives: a frame holds every temporary that lives across one of
// its suspensions.
Awaitable<void> Engine::learn_executor() {
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (const auto* worker = executor.target<WorkerExecutor>()) {
    if (has_worker_executor_) {
      worker_executor_.executor = *worker;
    } else {
      std::construct_at(&worker_executor_.executor, *worker);
      has_worker_executor_ = true;
    }
  } else {
    rare_state().executor = std::move(executor);
  }
}

Step Engine::start() {
  // The login's deadline, kept with the login's parts (a logged-in session
  // has none): the one handed over, else the first-frame timeout from now.
  if (c().login && !c().login->login_deadline) {
    c().login->login_deadline = c().services->clock->now() + c().services->values.first_frame_timeout;
  }
  if (c().stop.borrow()) return close::Shutdown;
  return std::nullopt;
}

runtime::WakeWait Engine::quiet_wait() { return runtime::WakeWait(c().quiet_signal()); }

Awaitable<void> Engine::resume_parked(void* owner, bool cancelled) {
  std::unique_ptr<ClientSessionContext> context(static_cast<ClientSessionContext*>(owner));
  const SessionEnd end = context->engine()->end_;
  return run<void>(std::move(context), end, cancelled);
}

// As the frames of a parked session go when their wait is destroyed.
void Engine::drop_parked(void* owner) noexcept { delete static_cast<ClientSessionContext*>(owner); }

// A wake that became pending while this one's handler was on its way (a
// line pushed after the first one woke the session) is dropped first: the
// serve looks at every source after it, and takes those lines with the
// first. Left pending, it would only bring the wake straight back to find
// nothing. What becomes ready after the drop wakes the signal again.
runtime::WakeSignal* Engine::serve_parked(void* owner) {
  Engine& engine = *static_cast<ClientSessionContext*>(owner)->engine();
  runtime::WakeSignal& signal = engine.c().quiet_signal();
  signal.drop_pending();
  return engine.serve_parked_outbound() ? &signal : nullptr;
}

const runtime::ParkOps Engine::kParkOps{&Engine::resume_parked, &Engine::drop_parked, &Engine::serve_parked};

Engine::~Engine() {
  retire_direct();
  drop_quiet_waits();
  if (has_worker_executor_) std::destroy_at(&worker_executor_.executor);
  if (std::exchange(has_direct_, false)) std::destroy_at(direct());
}

void Engine::enter_idle() {
  // A compressing session writes through its compressor only.
  if (idle_ || direct_off_ || c().compression || c().phase != SessionPhase::Online) return;
  if (!has_direct_) {
    const int socket = c().stream->direct_write_socket();
    if (socket < 0) {
      direct_off_ = true;
      return;
    }
    auto* writer = std::construct_at(static_cast<DirectWriter*>(c().direct_writer_room()), socket);
    has_direct_ = true;
    c().outbound.receiver.set_direct_sink(writer);
  }
  direct()->set_payload_limit(c().client_payload_limit());
  c().outbound.receiver.set_idle(true);
  idle_ = true;
}

void Engine::leave_idle() {
  if (!idle_) return;
  idle_ = false;
  c().outbound.receiver.set_idle(false);
  if (auto sent = direct()->take_last_sent()) {
    c().activity.note_sent(sent->message_type, sent->at, sent->payload_bytes);
  }
}

void Engine::retire_direct() {
  if (has_direct_ && !direct_off_) {
    c().outbound.receiver.set_direct_sink(nullptr);
    leave_idle();
  }
  direct_off_ = true;
}

void Engine::hand_to_end(std::unique_ptr<ClientSessionContext> context, SessionEnd end,
                         const SessionCloseReason& reason) {
  boost::asio::any_io_executor executor = context->engine()->task_executor();
  end(std::move(context), reason, executor);
}

}  // namespace detail

// ======================================================================

std::optional<SessionCloseReason> check_pending_bytes(HeldOutbound& held, registry::OutboundItem item,
                                                     std::uint64_t queued) {
  std::uint64_t bytes = registry::outbound_item_cost(item);
  std::uint64_t total = detail::saturating_add(held.held_bytes, bytes);
  if (!held.items.empty() && detail::saturating_add(total, queued) > held.held_limit) return close::Backpressure;
  held.held_bytes = total;
  held.items.push_back(std::move(item));
  return std::nullopt;
}

void detail::Engine::advance_receipts(std::uint64_t consumed) {
  if (!c().waiters) return;
  advance_receive_waiters(c().waiters->receive, consumed);
  c().drop_waiters_if_none();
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

std::string identity_label(const ClientSessionContext& context) {
  return identity_label(context.user_name ? std::optional<std::string_view>(*context.user_name) : std::nullopt,
                        context.peer.ip_text());
}

namespace detail {

static_assert(sizeof(Engine) <= kEngineBytes, "kEngineBytes is too small for the engine");
static_assert(alignof(Engine) <= kEngineAlign, "kEngineAlign is too small for the engine");
static_assert(alignof(Engine) <= alignof(std::max_align_t));
// Every session keeps its context in a block for as long as it lives: with
// the allocator's word beside it, the block stays within 640 bytes.
static_assert(sizeof(ClientSessionContext) + sizeof(void*) <= 640);

}  // namespace detail

detail::Engine& ClientSessionContext::make_engine() {
  auto* engine = new (engine_room_) detail::Engine();
  engine_made_ = true;
  return *engine;
}

void ClientSessionContext::end_engine() {
  if (!engine_made_) return;
  std::destroy_at(engine());
  engine_made_ = false;
}

void ClientSessionContext::operator delete(ClientSessionContext* context, std::destroying_delete_t) {
  // The reader's handle is the block's: kept here, the block's memory stays
  // until the context has ended.
  std::shared_ptr<void> block = context->reader.state_handle();
  context->~ClientSessionContext();
}

ClientSessionContext::~ClientSessionContext() {
  outbound.receiver.close_and_drop();
  // As the engine's owner would end it, before the members it reaches go.
  end_engine();
}

// Not a coroutine itself: the engine lives in the context, so the session
// runs in the engine's own frame without one more around it. That frame
// lives as long as the session: it gets a block of its own size, not one the
// thread's frame cache keeps from the classification that just ended.
runtime::Awaitable<SessionCloseReason> run_client_session(std::unique_ptr<ClientSessionContext> context,
                                                          SessionEnd end) {
  context->make_engine();
  runtime::release_cached_frames();
  return detail::Engine::run<SessionCloseReason>(std::move(context), end);
}

runtime::ParkableTask run_client_session_task(std::unique_ptr<ClientSessionContext> context, SessionEnd end) {
  runtime::ParkLink* link = context->make_engine().park_link();
  runtime::release_cached_frames();
  return runtime::ParkableTask{detail::Engine::run<void>(std::move(context), end), link, &detail::Engine::kParkOps};
}

}  // namespace brellix::session

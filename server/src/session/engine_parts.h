// The client session engine's class (see session/engine.h), shared by the
// files that define its members, so that the path of one frame is found by
// its file:
//   engine.cpp             the session loop: the frame and wait steps, the
//                          outbound queue and the frame writer, the session end
//   engine_dispatch.cpp    what a decoded frame leads to: direct answers, the
//                          extension's capability range, the message table's
//                          row, its command awaited here and its reply
//                          written: frames, an optional answer or a stream
//   engine_channels.cpp    channel lists, membership, topics, channel queries
//   engine_shares.cpp      share messages, share-done, hash attaches and proofs
//   engine_login.cpp       the login phase and the password checks
// Internal to the session module. An Engine belongs to one session's task and
// is never used from two threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "protocol/channel_talk.h"
#include "protocol/login.h"
#include "protocol/qeb/hash.h"
#include "runtime/wake_wait.h"
#include "session/direct_writer.h"
#include "features/command/message_catalogue.h"
#include "session/engine.h"
#include "session_command/command_dispatch.h"
#include "session_command/command_executor.h"

namespace brellix::features {
enum class ShareAdmission : std::uint8_t;  // features/sharing/share_intake.h
}

namespace brellix::session::detail {

using features::CatalogueEntry;
using features::Forwarding;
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

// Sums that stop at the maximum instead of wrapping: byte counters and the
// length of an item's frames.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
void add_saturating(const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::uint64_t amount);
std::uint64_t frames_length(const registry::EncodedFrames* frames);

// How many bytes the next socket read may take: as many as the decoder has
// room for, at most one read chunk; none once the decoder failed.
inline std::size_t input_plan(const ClientSessionContext& context) {
  const auto& decoder = context.decoder;
  if (decoder.failed()) return 0;
  std::size_t room =
      decoder.max_buffered_bytes() > decoder.buffered() ? decoder.max_buffered_bytes() - decoder.buffered() : 0;
  return std::min(room, context.read_chunk());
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
    return context_->reader.take(want);
  }

  void arm(const runtime::Waker& waker) {
    std::size_t want = plan();
    if (want == 0) {
      disarm();
      return;
    }
    if (!inner_ || inner_size_ != want) {
      inner_.reset();
      inner_.emplace(context_->reader, want);
      inner_size_ = want;
    }
    inner_->arm(waker);
  }

  void disarm() {
    if (inner_) inner_->disarm();
  }

 private:
  std::size_t plan() const { return input_plan(*context_); }

  ClientSessionContext* context_;
  std::optional<runtime::BufferedReader::Arm> inner_;
  std::size_t inner_size_ = 0;
};

// What a quiet online session waits on while it has nothing else to do: the
// stop and close signals, its outbound queue and the socket. Armed in the
// engine, not in a wait's frame, so that such a session is parked in its
// session loop's frame alone. The socket's read is planned once, when the
// park is armed (nothing feeds the decoder while the session is parked): no
// read at all when the decoder has no room.
// Every quiet session keeps one armed for as long as it is quiet: six words,
// the socket's wait among them, made with nothing to read when the park
// reads nothing (so that no flag of its own says whether there is one).
struct QuietWaits {
  explicit QuietWaits(ClientSessionContext& context)
      : stop(context.stop.changed_source()),
        close(context.close_receiver.changed_source()),
        outbound(context.outbound.receiver.source()),
        input_(context.reader, input_plan(context)) {}
  QuietWaits(const QuietWaits&) = delete;
  QuietWaits& operator=(const QuietWaits&) = delete;

  // The socket's wait; null when the park reads nothing.
  runtime::BufferedReader::Arm* input() { return input_.want() != 0 ? &input_ : nullptr; }

  runtime::WatchReceiver<bool>::Source stop;
  runtime::SoleWatchReceiver<bool>::Source close;
  registry::OutboundReceiver::Source outbound;

 private:
  runtime::BufferedReader::Arm input_;
};
static_assert(sizeof(QuietWaits) <= 6 * sizeof(void*));

// An engine's quiet waits, made in place while the session is parked: the
// engine keeps their presence among its flags.
union QuietWaitsRoom {
  QuietWaitsRoom() {}
  ~QuietWaitsRoom() {}
  QuietWaits waits;
};

// The channel-query probe's text and the converted message parked for dispatch next.
struct DeferredMessage {
  Message message;
  SharedBytes attached_text;
};

// The answer of a root request; not answered when it failed.
template <typename T>
struct RootAnswer {
  bool answered = false;
  T value{};
};

using ShareDoneOutput = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;

struct WriteState;

// What only the rarer paths of a session use, apart from the engine so that
// a quiet session holds one pointer for all of it. Made at the first use
// (Engine::rare_state) and dropped when the session parks quietly with none
// of it in use.
struct EngineRareState {
  // A channel command converted to its message, dispatched next.
  std::optional<DeferredMessage> deferred;
  // A frame decoded while a share batch looked ahead, taken before the decoder.
  std::optional<Message> parked;
  // Share-done answers in the order of their 9240s; only the front is polled.
  std::list<runtime::OneshotReceiver<ShareDoneOutput>> share_done;
  // A write whose wait ended before the stream finished it (a close signal
  // during a slow write, before the close drain): the next write waits for
  // it first.
  std::shared_ptr<WriteState> pending_write;
  // While what was queued before the close signal is written: each write
  // ends by this deadline at the latest.
  MaybeTime close_drain_deadline;
  // The session task's executor when it is not a worker's own (see
  // Engine::task_executor).
  std::optional<boost::asio::any_io_executor> executor;

  bool in_use() const {
    return deferred || parked || !share_done.empty() || pending_write || close_drain_deadline || executor;
  }
};

// A worker's context executor that counts outstanding work: the executor the
// task set spawns connection tasks with, held as it is, in one word.
using WorkerExecutor = decltype(boost::asio::prefer(std::declval<boost::asio::io_context::executor_type>(),
                                                    boost::asio::execution::outstanding_work.tracked));

class Engine {
 public:
  // Made only in its context's room (ClientSessionContext::make_engine),
  // through which it finds the context (see c()).
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Takes the direct writer off the queue before the socket can close.
  ~Engine();

  // Runs the session of `context`, whose engine this is, to its end, then
  // hands the context to `end`. One frame for the whole session, which owns
  // the context (and with it the engine).
  // R is SessionCloseReason (the final reason is answered) or void (the
  // session runs as a task of its own).
  // Run as a task of a set, a quiet session parks with no frame of its own
  // (see Engine::run); `aborted`: its park was cancelled.
  template <typename R>
  static Awaitable<R> run(std::unique_ptr<ClientSessionContext> context, SessionEnd end, bool aborted = false);

  // The link through which a session run as a task parks off its frames.
  runtime::ParkLink* park_link() { return &park_link_; }
  // What takes a session parked off its frames up again, or frees it.
  static const runtime::ParkOps kParkOps;

 private:
  static Awaitable<void> resume_parked(void* owner, bool cancelled);
  static void drop_parked(void* owner) noexcept;
  static runtime::WakeSignal* serve_parked(void* owner);

  // --- waits and their branches ----------------------------------------
  template <typename R>
  auto stop_branch() {
    return runtime::branch(c().stop.changed_source(),
                           [this](std::expected<void, runtime::WatchError> change) -> std::optional<R> {
                             if (!change || c().stop.borrow()) return R(std::unexpect, close::Shutdown);
                             return std::nullopt;
                           });
  }

  // Any change of the stop signal ends a write, false included: a write
  // that blocks while the listener is being stopped must not hold it up.
  template <typename R>
  auto write_stop_branch() {
    return runtime::branch(c().stop.changed_source(), [](std::expected<void, runtime::WatchError>) -> std::optional<R> {
      return R(std::unexpect, close::Shutdown);
    });
  }

  // The close drain's deadline, while the session drains.
  template <typename R>
  auto drain_deadline_branch() {
    const bool draining = draining_close();
    const runtime::SteadyTime drain_deadline = draining ? *rare_->close_drain_deadline : runtime::SteadyTime{};
    return runtime::branch_if(draining, runtime::deadline(*c().services->clock, drain_deadline),
                              [](std::monostate) -> std::optional<R> { return R(std::unexpect, close::Backpressure); });
  }

  // Switched off while the session writes what was queued before a close
  // signal: a second signal must not cut those writes short.
  template <typename R>
  auto close_branch() {
    return runtime::branch_if(!draining_close(), c().close_receiver.changed_source(),
                              [this](std::expected<void, runtime::WatchError>) -> std::optional<R> {
                                close_signalled_ = true;
                                return R(std::unexpect, close::Backpressure);
                              });
  }

  template <typename R>
  auto held_branch() {
    return runtime::branch(c().outbound.receiver.source(),
                           [this](std::expected<OutboundItem, runtime::QueueError> item) -> std::optional<R> {
                             if (auto step = hold(std::move(item))) return R(std::unexpect, *step);
                             return std::nullopt;
                           });
  }

  template <typename R>
  auto read_branch() {
    return runtime::branch(InputSource(c()), [this](runtime::TakenBytes read) -> std::optional<R> {
      if (auto step = accept_input(read)) return R(std::unexpect, *step);
      return std::nullopt;
    });
  }

  template <typename R>
  auto deadline_branch(SessionCloseReason reason) {
    return runtime::branch(runtime::deadline(*c().services->clock, *c().login->login_deadline),
                           [reason](std::monostate) -> std::optional<R> { return R(std::unexpect, reason); });
  }

  Step hold(std::expected<OutboundItem, runtime::QueueError> item) {
    if (!item) return close::Io;
    return check_pending_bytes(c().outbound.held_part(c().services->values.outbound_byte_limit), std::move(*item),
                               c().outbound.receiver.budget()->used.load(std::memory_order_relaxed));
  }

  Step accept_input(const runtime::TakenBytes& read) {
    if (read.error) {
      return classify_read_error(read.error) == StreamFailure::PeerClosed ? close::PeerClosed : close::Io;
    }
    if (read.bytes.empty()) return close::PeerClosed;
    add_saturating(c().services->received_bytes, read.bytes.size());
    std::string_view bytes(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
    if (!c().decoder.push(bytes)) return close::Framing;
    return std::nullopt;
  }

  // --- the rarer paths' state -----------------------------------------
  EngineRareState& rare_state() {
    if (!rare_) rare_ = std::make_unique<EngineRareState>();
    return *rare_;
  }
  bool draining_close() const { return rare_ && rare_->close_drain_deadline; }
  // --- the quiet park's waits --------------------------------------------
  QuietWaits& arm_quiet_waits() {
    std::construct_at(&quiet_waits_.waits, c());
    has_quiet_waits_ = true;
    return quiet_waits_.waits;
  }
  void drop_quiet_waits() {
    if (!has_quiet_waits_) return;
    has_quiet_waits_ = false;
    std::destroy_at(&quiet_waits_.waits);
  }
  bool has_share_done() const { return rare_ && !rare_->share_done.empty(); }
  bool has_pending_write() const { return rare_ && rare_->pending_write; }
  // The executor of the session's own task, for the work the session starts
  // on it (commands, share tasks) and for its end: a worker's own executor
  // is kept in the engine, any other (a strand, a test's) in the rare part.
  boost::asio::any_io_executor task_executor() const {
    if (has_worker_executor_) return boost::asio::any_io_executor(worker_executor_.executor);
    return rare_ && rare_->executor ? *rare_->executor : boost::asio::any_io_executor();
  }

  // --- forwarding ------------------------------------------------------
  // Runs the command here, in the reader's task, to its end, and contains
  // what escapes it (logged; the command's answer is lost with it): its
  // end; `EventQueueClosed` once the listener has stopped taking commands,
  // `Io` when there was no executor to run it or something escaped it.
  // The command is moved out at the start; its caller keeps it until then.
  // kept alive by: the caller, which owns the command and awaits this call
  Awaitable<Outcome<session_command::CommandEnd>> run_command(SessionCommand&& command);
  // The part of `run_command` that needs no wait: the command's own task,
  // or the step that ends it before it starts (nothing to await then).
  struct InPlaceCommand {
    Step ended;
    std::optional<Awaitable<session_command::CommandEnd>> running;
    Kind kind{};
    std::uint16_t message_type = 0;
  };
  InPlaceCommand start_in_place(SessionCommand command);
  // The command run as a plain call (CommandExecutor::run_direct): no run,
  // with the command left as it was, when the executor has no such form for
  // it or there is no executor to take it. What escaped the call is kept;
  // a rest it handed back is awaited in place with `finish_direct`, so that
  // only a call that waits pays a frame of its own.
  struct DirectStart {
    std::optional<session_command::DirectRun> run;
    std::exception_ptr escaped;
    // The rest the call handed back to be awaited, if it did.
    Awaitable<session_command::DirectReply>* rest();
  };
  DirectStart start_direct(SessionCommand& command);
  static Awaitable<DirectStart> finish_direct(Awaitable<session_command::DirectReply> rest);
  // What escaped a command run in place: logged, or thrown on when it is a
  // cancellation.
  static void contain_escaped(const InPlaceCommand& command, std::exception_ptr escaped);
  // Hands a command that must run apart from the reader to the listener's
  // dispatch, which starts it at once on this session's own executor and
  // hands its end to `answer` when one is given; `EventQueueClosed` once the
  // listener has stopped taking commands.
  Step send_command(SessionCommand command, std::optional<session_command::AnswerSender> answer = std::nullopt);
  // Runs the command in place and takes its answer in the form `T`; `Io`
  // when it ended without one (see session_command::answer_as). The command
  // is moved out at the start, so that no frame on the way keeps a copy.
  template <typename T>
  // kept alive by: the caller, which owns the command and awaits this call
  Awaitable<Outcome<T>> run_for_reply(SessionCommand&& command);
  Awaitable<Step> forward_frames(SessionCommand command, bool drain);
  // The parts of `forward_frames`, each in a frame of its own.
  // kept alive by: forward_frames' frame, which owns the command and awaits what this answers
  Awaitable<Step> forward_started(SessionCommand& command, bool drain);
  static Outcome<session_command::FrameList> direct_reply(session_command::DirectRun run);
  // A plain call that waits, or what escaped one; `named` names the command
  // for the log.
  Awaitable<Step> forward_waiting(InPlaceCommand named, DirectStart direct, bool drain);
  // A command the executor has no plain call for: run in place, its frames
  // written. The common way of a command that waits, in a frame of its own
  // without the plain call's parts.
  // kept alive by: forward_frames' frame, which owns the command and awaits what this answers
  Awaitable<Step> forward_for_reply(SessionCommand& command, bool drain);
  Awaitable<Step> write_reply(Outcome<session_command::FrameList> reply, bool drain);
  Awaitable<Step> write_frames(registry::EncodedFrames frames);

  // --- outbound writing ------------------------------------------------
  // Writes the rest of a direct send and the held items; callers await it
  // only when `has_held_or_rest`, so that a write with nothing before it
  // takes no frame for the look.
  Awaitable<Step> flush_held_outbound();
  bool has_held_or_rest() const { return c().outbound.has_held() || has_direct_rest(); }
  Awaitable<Step> write_outbound_item(OutboundItem item);
  // Writes `first` and the plain frame items queued right behind it in one
  // write; the first item of another kind is written after them.
  Awaitable<Step> write_outbound_gathered(OutboundItem first);
  Awaitable<Step> write_item(OutboundItem item);
  // Writes what is held and queued; `first`, taken from the queue with
  // nothing held, goes first (see drain_if_queued).
  Awaitable<Step> drain_outbound(std::optional<OutboundItem> first = std::nullopt);
  // Whether a drain has anything to write: the queue's first item when
  // nothing is held (ready for `drain_outbound`), and no frame for the drain
  // when there is nothing at all. Sets `step` when the queue is closed.
  struct DrainStart {
    bool needed = false;
    std::optional<OutboundItem> first;
  };
  DrainStart drain_if_queued(Step& step);
  Awaitable<void> write_queued_before_close();

  // --- frame writer ----------------------------------------------------
  // `rest`: the tail of a direct send that went out in part, which starts
  // inside a frame: written as it is, neither filtered nor read for frames.
  Awaitable<Step> write_client_frame(SharedBytes bytes, bool rest = false);
  // Waits for the write a wait cut short (see EngineRareState::pending_write).
  Awaitable<Step> await_pending_write();

  // --- direct writes (see session/direct_writer.h) ----------------------
  // Around the online waits: producers may write to the socket only while
  // the session holds nothing it took and writes nothing of its own.
  void enter_idle();
  void leave_idle();
  // From the session end on, nothing is written directly any more.
  void retire_direct();
  bool has_direct_rest() const { return has_direct_ && direct()->has_rest(); }

  // --- main loop -------------------------------------------------------
  Awaitable<SessionCloseReason> finish(SessionCloseReason provisional);
  // Work to await; or `ended` is set; or neither (the session waits).
  std::optional<Awaitable<Step>> take_frame_step(Step& ended);
  // Tells the receipts that `consumed` input bytes were used.
  void advance_receipts(std::uint64_t consumed);
  // `ready`: the park found something ready, so the wait ends at once.
  Awaitable<Outcome<bool>> wait_step(bool ready);
  Awaitable<Outcome<bool>> wait_step_in_phase();
  bool decoder_stuck() const;
  // The first steps of the session loop, outside its frames (see
  // Engine::run_busy).
  Awaitable<void> learn_executor();
  Step start();
  // A busy stretch, in a frame that ends when the session parks quietly
  // (false) or ends (true).
  Awaitable<bool> run_busy();
  // After the session loop: the end steps, or the context dropped when
  // something escaped and was told to the tail.
  template <typename R>
  static R end_run(std::unique_ptr<ClientSessionContext> context, SessionEnd end, bool escaped);
  // The quiet park's wait: an operation, not an awaitable, so that no frame
  // of its own is parked above the session loop's.
  runtime::WakeWait quiet_wait();
  static void hand_to_end(std::unique_ptr<ClientSessionContext> context, SessionEnd end,
                          const SessionCloseReason& reason);
  Awaitable<Outcome<bool>> online_wait();
  // The quiet park: answers Parked, with the park's sources armed, while the
  // session has nothing to do; the caller then waits on the context's quiet
  // signal and asks again. Ready once something is ready, Unable when the
  // session needs the whole online wait; either with nothing armed.
  enum class Park : std::uint8_t { Parked, Ready, Unable };
  Park park_quietly();
  bool quiet_may_park() const;
  bool quiet_ready() const;
  // The park's sources other than the outbound queue.
  bool quiet_ready_apart_from_outbound() const;
  // Writes the frames queued for a parked session from its wake; true when
  // the session may stay parked.
  bool serve_parked_outbound();
  // Gives back the drained decoder's block before the session parks.
  void release_decoder_block();

  // --- dispatch --------------------------------------------------------
  // The dispatch decides without awaiting which step a message takes and
  // answers that step's own task: a message passes through no frame of the
  // dispatch's, only through the one of the step that handles it.
  Awaitable<Step> dispatch(Message message, std::optional<SharedBytes> attached, bool negotiation,
                           bool from_decoder);
  // A message of the extension's capability range, which that range may
  // claim; what it leaves goes on as any other message.
  Awaitable<Step> dispatch_capability_first(Message message, std::optional<SharedBytes> attached, bool negotiation,
                                            bool from_decoder);
  Awaitable<Step> dispatch_unclaimed(Message message, std::optional<SharedBytes> attached);
  // kept alive by: the caller, which owns the flag and awaits this call
  Awaitable<Step> dispatch_capability(Message message, bool negotiation, bool from_decoder, bool& claimed);
  Awaitable<Step> dispatch_catalogued(Message message, CatalogueEntry entry,
                                      std::optional<SharedBytes> attached);
  Awaitable<Step> dispatch_fallback(Message message);
  Awaitable<Step> write_direct_answer(std::expected<SharedBytes, protocol::FrameError> frame);
  Awaitable<Step> forward_share(Message message);
  void gather_share_batch(SessionCommand& command);
  Awaitable<Step> await_own_changes_committed();
  // How many bytes of result frames go out in one write.
  std::size_t result_join_limit() const;
  Awaitable<Step> write_result_frames(session_command::FrameList frames);
  Awaitable<Step> forward_membership(SessionCommand command);
  Awaitable<Step> forward_topic(SessionCommand command);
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
  // Opens the share session that the login left due; while it cannot be
  // opened the session has none, and every share use tries again.
  void open_due_share_session();
  // Opens a due share session first.
  bool share_usable();
  // The run's share side, where a check before said the run has one.
  features::SessionShareRuntime& share_side() const;
  // What the session's share state lets a share message do, after opening
  // a due share session.
  features::ShareAdmission share_admission();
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
  Awaitable<Step> nickname_check(Message message);
  Awaitable<Step> password_check(Message message);
  // Hands the login to the command side; the step is at once that of the
  // hand-over, and the answer comes on the login's own channel.
  Step submit_login(const protocol::LoginRequest& login);
  Awaitable<Step> complete_login(session_command::LoginReply reply);
  Awaitable<Outcome<bool>> authenticating_wait();
  // An accepted login's welcome: its frames in writing order, the count of
  // those written before compression starts, and the settings of a consent
  // notice still to be looked at, when consent is on.
  struct Welcome {
    std::vector<SharedBytes> frames;
    std::size_t uncompressed = 0;
    std::unique_ptr<LoginSettings> consent;
  };
  Welcome accept_login(session_command::LoginAccepted& accepted);
  // kept alive by: complete_login's frame, which owns the welcome and awaits this call
  Awaitable<void> add_consent_notice(Welcome& welcome);
  static SharedBytes joined_frames(const std::vector<SharedBytes>& frames);
  Awaitable<Step> online_password_check();
  Awaitable<SessionCloseReason> reject_second_login();

  SessionCommand new_command(Kind kind, Message message) const;
  // The session's identity for event lines, made at each line: kept, it
  // would cost every quiet session the text and the name it was made for.
  std::string label() const { return identity_label(c()); }

  // The context the engine is made in: found from the engine's own address
  // rather than kept, as every quiet session would keep the word.
  ClientSessionContext& c() const { return ClientSessionContext::of_engine(this); }
  // The direct writer, while one is made (`has_direct_`).
  DirectWriter* direct() const { return std::launder(static_cast<DirectWriter*>(c().direct_writer_room())); }

  // Absent while none of its parts is in use (see EngineRareState).
  std::unique_ptr<EngineRareState> rare_;
  // The quiet park's waits while they are armed (`has_quiet_waits_`).
  QuietWaitsRoom quiet_waits_;
  // The session's end, which a session parked off its frames keeps here
  // rather than in a frame.
  SessionEnd end_ = nullptr;
  // The task's link to its set's bottom frame.
  runtime::ParkLink park_link_;
  // The worker's executor of the session's own task, when it runs on one
  // (`has_worker_executor_`): kept in its own 8 bytes, with its presence
  // among the flags below (an optional would take a word for it).
  union WorkerExecutorRoom {
    WorkerExecutorRoom() {}
    ~WorkerExecutorRoom() {}
    WorkerExecutor executor;
  } worker_executor_;
  // Set when a step already ran the session-end sequence. Here, among the
  // flags, so that they share a word.
  std::optional<SessionCloseReason> finished_;
  bool has_worker_executor_ = false;
  bool has_quiet_waits_ = false;
  // Made at the first idle wait of a plain TCP session, in the room the
  // session's block keeps for it (ClientSessionContext::direct_writer_room),
  // and ended with the engine; none for TLS. The room is apart from the
  // context's fields, beside the terminal's state: senders on other threads
  // write its state while the session's thread works on the engine and the
  // context.
  bool has_direct_ = false;
  // The close signal ended the session; what was queued before it is still
  // written (see EngineRareState::close_drain_deadline).
  bool close_signalled_ = false;
  // Set for good at the session end, and for a stream without a socket.
  bool direct_off_ = false;
  // Between enter_idle and leave_idle: the writer's state belongs to the
  // senders then and is not touched here.
  bool idle_ = false;
};

// Here rather than in a source file: every forwarding family takes answers
// of its own form.
template <typename T>
// kept alive by: the caller, which owns the command and awaits this call
Awaitable<Outcome<T>> Engine::run_for_reply(SessionCommand&& command) {
  using R = Outcome<T>;
  std::optional<R> reply;
  auto end = co_await run_command(std::move(command));
  if (!end) {
    reply.emplace(std::unexpect, end.error());
  } else if (auto answer = session_command::answer_as<T>(std::move(*end))) {
    reply.emplace(std::move(*answer));
  } else {
    reply.emplace(std::unexpect, close::Io);
  }
  co_return std::move(*reply);
}

// A channel command ('>' and a word) converted to its message, or nothing.
std::optional<Message> read_channel_command(std::string_view text);

}  // namespace brellix::session::detail

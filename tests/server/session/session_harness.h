// A client session over a real loopback socket, driven from the test thread:
// the test is the client (blocking socket with a receive timeout) and the
// command executor (it takes the commands the session submits and
// answers them). The session runs on a scheduler with a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/frame.h"
#include "registry/session_key.h"
#include "registry/session_registry.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "server/registry/registry_fixture.h"
#include "session/plain_tcp_stream.h"
#include "session/runner.h"
#include "session_command/command_executor.h"
#include "session_command/command_dispatch.h"
#include "session_command/session_command.h"
#include "testkit/manual_clock.h"
#include "testkit/wait.h"

namespace brellix::session::testing {

using protocol::Message;
using protocol::SharedBytes;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

inline constexpr std::chrono::seconds kHangLimit{10};
// How often the harness's waits look again: each look is an atomic read or
// a queue take, cheap enough to keep a session's round trip to a few
// hundred microseconds.
inline constexpr std::chrono::milliseconds kLookInterval{1};

// A command as the executor got it, held by the test, which ends it with
// `answer`; a command dropped unanswered ends without an answer.
struct TakenCommand : SessionCommand {
  TakenCommand(SessionCommand command, session_command::AnswerSender answered)
      : SessionCommand(std::move(command)), end(std::move(answered)) {}
  template <typename Answer>
  void answer(Answer&& given) {
    ASSERT_TRUE(end) << "answered twice";
    (void)end->send(session_command::CommandEnd(std::forward<Answer>(given)));
    end.reset();
  }
  std::optional<session_command::AnswerSender> end;
};

// The executor behind the listener's dispatch: keeps every command that
// reaches it, run in place or submitted, for the test to answer, unless it
// throws at once; the command runs until the test answers it or drops it.
// Run on the session's threads, taken on the test's.
class RecordingExecutor final : public session_command::CommandExecutor {
 public:
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command) override {
    bool throws = false;
    auto [answered, end] = runtime::make_oneshot<session_command::CommandEnd>();
    {
      std::lock_guard lock(mutex_);
      throws = throw_at_once_;
      if (!throws) commands_.emplace_back(std::move(command), std::move(answered));
    }
    if (throws) throw std::runtime_error("handler failed");
    auto given = co_await end.receive();
    if (!given) co_return session_command::CommandOutcome::FailedWithoutReply;
    co_return std::move(*given);
  }
  // Commands of `type` run as plain calls (run_direct): each takes the next
  // scripted way in turn. Answered at once with the reply given (nothing: no
  // answer), or ended later, by the test's `end_rest`; or thrown from the
  // call itself. A share reply given with `stream_directly` comes first.
  struct AtOnce {
    session_command::DirectReply reply;
  };
  struct Later {};
  struct Throws {};
  using DirectWay = std::variant<AtOnce, Later, Throws>;
  void run_directly(std::uint16_t type, DirectWay way) {
    std::lock_guard lock(mutex_);
    direct_[type].push_back(std::move(way));
  }
  // The next plain call of `type` answers with `reply`, whose stream goes on.
  void stream_directly(std::uint16_t type, session_command::ShareReply reply) {
    std::lock_guard lock(mutex_);
    streamed_[type].push_back(std::move(reply));
  }
  std::optional<session_command::DirectRun> run_direct(SessionCommand& command) override {
    std::optional<DirectWay> way;
    std::optional<runtime::OneshotReceiver<session_command::FrameList>> later;
    {
      std::lock_guard lock(mutex_);
      if (auto streamed = streamed_.find(command.message.message_type);
          streamed != streamed_.end() && !streamed->second.empty()) {
        session_command::ShareReply reply = std::move(streamed->second.front());
        streamed->second.pop_front();
        ++direct_runs_;
        return session_command::DirectRun(std::move(reply));
      }
      auto it = direct_.find(command.message.message_type);
      if (it == direct_.end() || it->second.empty()) return std::nullopt;
      way.emplace(std::move(it->second.front()));
      it->second.pop_front();
      ++direct_runs_;
      if (std::holds_alternative<Later>(*way)) {
        auto [sender, receiver] = runtime::make_oneshot<session_command::FrameList>();
        rests_.push_back(std::move(sender));
        later.emplace(std::move(receiver));
      }
    }
    if (std::holds_alternative<Throws>(*way)) throw std::runtime_error("plain call failed");
    if (auto* at_once = std::get_if<AtOnce>(&*way)) return session_command::DirectRun(std::move(at_once->reply));
    return session_command::DirectRun(rest_of(std::move(*later)));
  }
  // Ends the oldest rest still waiting with `frames`; false when none waits.
  bool end_rest(session_command::FrameList frames) {
    std::optional<runtime::OneshotSender<session_command::FrameList>> sender;
    {
      std::lock_guard lock(mutex_);
      if (rests_.empty()) return false;
      sender.emplace(std::move(rests_.front()));
      rests_.pop_front();
    }
    return sender->send(std::move(frames)).has_value();
  }
  // Drops the rests still waiting: they end without an answer.
  void drop_rests() {
    std::deque<runtime::OneshotSender<session_command::FrameList>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(rests_);
  }
  std::size_t direct_runs() {
    std::lock_guard lock(mutex_);
    return direct_runs_;
  }
  // After throw_at_once, a command throws as it runs.
  void throw_at_once() {
    std::lock_guard lock(mutex_);
    throw_at_once_ = true;
  }
  std::optional<TakenCommand> take() {
    std::lock_guard lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    TakenCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
  }

 private:
  static runtime::Awaitable<session_command::DirectReply> rest_of(
      runtime::OneshotReceiver<session_command::FrameList> receiver) {
    auto frames = co_await receiver.receive();
    if (!frames) co_return std::nullopt;
    co_return std::move(*frames);
  }

  std::mutex mutex_;  // guards the members below
  bool throw_at_once_ = false;
  std::deque<TakenCommand> commands_;
  std::map<std::uint16_t, std::deque<DirectWay>> direct_;
  std::map<std::uint16_t, std::deque<session_command::ShareReply>> streamed_;
  std::deque<runtime::OneshotSender<session_command::FrameList>> rests_;
  std::size_t direct_runs_ = 0;
};

inline SharedBytes frame(std::uint16_t type, std::string_view payload) {
  return *protocol::encode_frame({type, SharedBytes::copy_of(payload)}, 65535);
}

// The payload of a received frame as text, "<none>" when none came.
inline std::string payload_of(const std::optional<Message>& message) {
  return message ? message->payload.to_string() : std::string("<none>");
}

inline std::string login_payload(std::string_view nick = "alice") {
  return std::string(nick) + " secret 6699 \"WinMX v3.31\" 7";
}

struct SessionOptions {
  SessionValues values = [] {
    SessionValues v;
    v.max_payload = 2048;
    v.outbound_byte_limit = 1 << 16;
    v.first_frame_timeout = std::chrono::seconds(30);
    v.refused_linger = std::chrono::seconds(5);
    return v;
  }();
  bool stop_at_start = false;
  bool with_settings = true;
  std::shared_ptr<features::SessionShareRuntime> share_runtime;
  std::optional<NegotiatedCapabilities> capabilities;
  bool negotiation_pending = false;
  LoginSettingsSource login_settings;  // replaces the default settings when set
  std::optional<std::chrono::seconds> login_deadline_in;  // a deadline handed over, from now
  ConsentStatusReader consent_status;
  std::vector<std::uint8_t> already_read;  // bytes classification read ahead
  std::function<void()> logged_in;         // told of the accepted login
  observability::OperationRecorder operation_log;  // handed over as the listener's
  // Run as a task of the set, as the listener runs it: a quiet session parks
  // with no frame of its own. Its close reason is not reported (outcome()).
  bool as_set_task = false;
};

class SessionHarness {
 public:
  explicit SessionHarness(SessionOptions options = {}) : options_(std::move(options)) {
    runtime::Scheduler::Options scheduler_options;
    scheduler_options.worker_threads = 2;
    scheduler_ = std::make_unique<runtime::Scheduler>(scheduler_options);
    auto [stop_sender, stop_receiver] = runtime::make_watch(options_.stop_at_start);
    stop_.emplace(std::move(stop_sender));

    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket server(scheduler_->executor());
    acceptor.accept(server);
    timeval timeout{2, 0};
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    SessionServices services;
    services.clock = &clock_;
    services.values = options_.values;
    services.received_bytes = received_;
    services.sent_bytes = sent_;
    if (options_.share_runtime) services.share_runtime.emplace(options_.share_runtime);
    services.consent_status = options_.consent_status;
    services.dispatch = dispatch_;
    services.operation_log = options_.operation_log;
    if (options_.login_settings) {
      services.login_settings = options_.login_settings;
    } else if (options_.with_settings) {
      services.login_settings = [] {
        LoginSettings settings;
        settings.identity_text = "brellix";
        settings.locale = settings::ProtocolLocale::En;
        return settings;
      };
    }
    ConnectionHandoff handoff(std::make_unique<PlainTcpStream>(std::move(server)), std::move(stop_receiver),
                              SharedServices::make(std::move(services)));
    handoff.capabilities = options_.capabilities;
    handoff.negotiation_pending = options_.negotiation_pending;
    if (!options_.already_read.empty()) handoff.already_read = options_.already_read;
    handoff.logged_in = options_.logged_in;
    if (options_.login_deadline_in) handoff.login_deadline = clock_.now() + *options_.login_deadline_in;
    auto [done_sender, done_receiver] = runtime::make_oneshot<SessionCloseReason>();
    auto [drop_sender, drop_receiver] = runtime::make_oneshot<std::monostate>();
    done_.emplace(std::move(done_receiver));
    drop_.emplace(std::move(drop_sender));
    owner_ = std::async(std::launch::async, [this, handoff = std::move(handoff), done = std::move(done_sender),
                                             drop = std::move(drop_receiver)]() mutable {
      return scheduler_->block_on(
          own_session(std::move(handoff), std::move(done), std::move(drop), options_.as_set_task));
    });
  }

  // The connection task, in a task set of its own as a listener keeps it.
  static runtime::Awaitable<void> run_session(ConnectionHandoff handoff,
                                              runtime::OneshotSender<SessionCloseReason> done) {
    auto reason = co_await serve_client_session(std::move(handoff));
    (void)done.send(reason);
  }

  // Owns the task set until the session ends or the test drops it.
  static runtime::Awaitable<void> own_session(ConnectionHandoff handoff,
                                              runtime::OneshotSender<SessionCloseReason> done,
                                              runtime::OneshotReceiver<std::monostate> drop, bool as_set_task) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto set = std::make_unique<runtime::TaskSet>(executor);
    if (as_set_task) {
      (void)set->spawner().spawn(serve_client_session_task(std::move(handoff)), executor);
    } else {
      set->spawn(run_session(std::move(handoff), std::move(done)));
    }
    using R = std::monostate;
    auto ended = runtime::branch(set->join_source(), [](runtime::TaskEnd) -> std::optional<R> { return R{}; });
    auto dropped = runtime::branch(drop.source(), [](std::expected<std::monostate, runtime::OneshotError>)
                                                      -> std::optional<R> { return R{}; });
    auto wait = runtime::select(std::move(ended), std::move(dropped));
    co_await std::move(wait);
    set.reset();
  }

  ~SessionHarness() {
    stop_->send(true);
    if (owner_.valid()) owner_.wait_for(kHangLimit);
    // A refused login's linger may still hold the socket: let it end too.
    // Real time on purpose: the linger is not reachable from here, so
    // nothing shows it has ended; 1 ms is many scheduler turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    scheduler_->stop();
  }

  // Drops the task set that runs the session: the connection task is
  // cancelled mid-wait, as a failed accept loop cancels its connections.
  void drop_session() {
    (void)drop_->send(std::monostate{});
    if (owner_.valid()) owner_.wait_for(kHangLimit);
  }

  brellix::testing::ManualClock& clock() { return clock_; }
  std::uint64_t received_bytes() const { return received_->load(); }

  // Waits (real time) until the session has taken every queued outbound
  // item off its queue (the byte budget is back to nothing used).
  bool wait_budget_empty() {
    return brellix::testing::wait_until([&] { return egress_->budget()->used.load() == 0; }, kHangLimit,
                                       kLookInterval);
  }

  // Waits (real time) until the session has read `count` bytes in all.
  bool wait_received(std::uint64_t count) {
    return brellix::testing::wait_until([&] { return received_->load() >= count; }, kHangLimit, kLookInterval);
  }
  runtime::WatchSender<bool>& stop() { return *stop_; }

  // Waits (real time) until the session waits idle (parked, or in its
  // online wait) and hands it a frame of type 404 with `payload`: only an
  // idle session with nothing queued takes a frame handed straight to its
  // writer, and taking one does not wake it, so the session is still in its
  // wait afterwards. The client then reads the frame like any other.
  bool hand_over_when_idle(std::string_view payload) {
    return brellix::testing::wait_until(
        [&] {
          registry::OutboundItem item = registry::FramesItem{{frame(404, payload)}};
          return egress_->queue.try_hand_over(item);
        },
        kHangLimit, kLookInterval);
  }

  // --- the client side ---
  void send(std::uint16_t type, std::string_view payload) { send_bytes(frame(type, payload).view()); }
  void send_bytes(std::string_view bytes) { boost::asio::write(client_, boost::asio::buffer(bytes.data(), bytes.size())); }

  // The next frame from the server, or nothing when none comes within the
  // receive timeout or the connection ended.
  std::optional<Message> receive() {
    std::uint8_t header[4];
    if (!read_exactly(header, 4)) return std::nullopt;
    std::size_t length = header[0] | (header[1] << 8);
    std::uint16_t type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    std::string payload(length, '\0');
    if (length > 0 && !read_exactly(reinterpret_cast<std::uint8_t*>(payload.data()), length)) return std::nullopt;
    return Message{type, SharedBytes::copy_of(payload)};
  }

  // True when the server ended the connection within the receive timeout.
  bool closed_by_server() {
    std::uint8_t byte;
    ssize_t got = ::recv(client_.native_handle(), &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  bool read_exactly(std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      ssize_t got = ::recv(client_.native_handle(), into + done, count - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Closes with a reset instead of an orderly end of stream.
  void reset_client() {
    ::linger option{1, 0};
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close_client();
  }

  void close_client() {
    boost::system::error_code ignored;
    client_.close(ignored);
  }

  // --- the executor side ---
  // Sends a search and answers it with a result stream that stays open
  // until the test drops the sender given back; its first result ("first
  // result", 201) is read by the client here. The session then waits inside
  // the stream, where it reads on, holds what is queued for it (so that
  // nothing comes between the results) and heeds its stop and close
  // signals. Nothing when no search command came or its first result did
  // not arrive.
  std::optional<runtime::BoundedSender<SharedBytes>> open_search_stream() {
    send(200, "FILENAME CONTAINS \"song\"");
    auto search = next_command();
    if (!search) return std::nullopt;
    auto [sender, receiver] = runtime::make_bounded_queue<SharedBytes>(16);
    session_command::ShareReply reply;
    reply.stream.emplace(std::move(receiver));
    search->answer(std::move(reply));
    if (!sender.try_send(frame(201, "first result"))) return std::nullopt;
    auto first = receive();
    if (!first || first->message_type != 201) return std::nullopt;
    return std::move(sender);
  }
  std::optional<TakenCommand> next_command(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<TakenCommand> command;
    (void)brellix::testing::wait_until([&] { return (command = executor_->take()).has_value(); }, limit,
                                       kLookInterval);
    return command;
  }

  // The listener stops taking commands.
  void close_events() { (void)scheduler_->block_on(dispatch_->close_and_drain()); }
  RecordingExecutor& executor() { return *executor_; }

  // Logs in as `nick`: answers the login command with an accepted reply.
  // False when no login came or the registry refused the terminal.
  bool log_in(std::string_view nick = "alice", session_command::WelcomeFrames welcome = {}) {
    send(2, login_payload(nick));
    return accept_login(nick, std::move(welcome));
  }

  // Answers the login the client already sent with an accepted reply: the
  // terminal is reserved and committed in the harness's registry with the
  // session's own egress and close signal, and the session holds its
  // registration.
  // `handed_flag`: the open flag the session is handed instead of the one
  // the commit made in the terminal's block (as a second flag asked of the
  // same terminal would be); it is then the harness's open_flag().
  bool accept_login(std::string_view nick = "alice", session_command::WelcomeFrames welcome = {},
                    registry::OpenFlag handed_flag = nullptr) {
    auto command = next_command();
    if (!command || command->kind != Kind::RegisteredLogin || !command->login) {
      ADD_FAILURE() << "no login command";
      return false;
    }
    egress_.emplace(command->login->egress);
    close_signal_.emplace(command->login->close_signal);
    auto key = registry_->reserve_additional_terminal(registry::name_key(nick), registry::SessionId::random());
    if (!key) {
      ADD_FAILURE() << registry::describe(key.error());
      return false;
    }
    auto open = registry_->commit_session(*key, registry::testing::login_of(std::string(nick)),
                                          command->login->egress,
                                          registry::testing::admission());
    if (!open) {
      ADD_FAILURE() << registry::describe(open.error());
      return false;
    }
    key_ = *key;
    open_flag_ = handed_flag ? std::move(handed_flag) : *open;
    session_command::LoginAccepted accepted;
    accepted.registration = std::make_unique<session_command::SessionRegistration>(registry::make_cleanup_route(registry_), key_);
    accepted.session_key = key_;
    accepted.user_name = std::string(nick);
    accepted.channel_list = 1;
    accepted.open_flag = open_flag_;
    accepted.welcome = std::move(welcome);
    accepted.share_session = share_session_;
    accepted.share_due = share_due_;
    (void)command->login->reply.send(std::move(accepted));
    return true;
  }

  // Whether the logged-in terminal is still listed in the registry (a
  // withdrawn one is, until its cleanup removes it): the harness's registry
  // holds no other.
  bool terminal_listed() {
    auto listed = registry_->count_terminals();
    EXPECT_TRUE(listed.has_value());
    return listed && *listed > 0;
  }

  // Answers a command with frames.
  static void reply(TakenCommand& command, std::vector<SharedBytes> frames) {
    command.answer(session_command::FrameList(std::move(frames)));
  }

  // The session's final close reason.
  std::optional<SessionCloseReason> outcome() {
    std::optional<SessionCloseReason> outcome;
    bool gone = false;
    (void)brellix::testing::wait_until(
        [&] {
          auto reason = done_->try_receive();
          if (reason) outcome = *reason;
          else gone = reason.error() != runtime::OneshotError::NotReady;
          return outcome.has_value() || gone;
        },
        kHangLimit, kLookInterval);
    if (!outcome) ADD_FAILURE() << "session did not end";
    return outcome;
  }

  registry::SessionRegistry& registry() { return *registry_; }
  registry::TerminalEgress& egress() { return *egress_; }
  registry::CloseSignal& close_signal() { return *close_signal_; }
  const registry::SessionKey& key() const { return key_; }
  const registry::OpenFlag& open_flag() const { return open_flag_; }
  void set_share_session(std::shared_ptr<session_command::ShareSession> share) { share_session_ = std::move(share); }
  // The login leaves the share session to the session's first share.
  void set_share_due() { share_due_ = true; }

 private:
  SessionOptions options_;
  // Declared before the scheduler: a session still running when the
  // scheduler stops may hold its registration until then.
  std::shared_ptr<registry::SessionRegistry> registry_ = registry::SessionRegistry::create();
  brellix::testing::ManualClock clock_;
  std::unique_ptr<runtime::Scheduler> scheduler_;
  std::optional<runtime::WatchSender<bool>> stop_;
  std::shared_ptr<RecordingExecutor> executor_ = std::make_shared<RecordingExecutor>();
  std::shared_ptr<session_command::CommandDispatch> dispatch_ =
      std::make_shared<session_command::CommandDispatch>(executor_, 1);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket client_{io_};
  std::future<std::expected<void, runtime::RunError>> owner_;
  std::optional<runtime::OneshotReceiver<SessionCloseReason>> done_;
  std::optional<runtime::OneshotSender<std::monostate>> drop_;
  std::optional<registry::TerminalEgress> egress_;
  std::optional<registry::CloseSignal> close_signal_;
  registry::SessionKey key_;
  registry::OpenFlag open_flag_;
  std::shared_ptr<session_command::ShareSession> share_session_;
  bool share_due_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> received_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> sent_ = std::make_shared<std::atomic<std::uint64_t>>(0);

 public:
  std::uint64_t sent_bytes() const { return sent_->load(); }
};

}  // namespace brellix::session::testing

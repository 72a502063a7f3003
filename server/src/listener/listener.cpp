#include "listener/listener.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <exception>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "listener/classify.h"
#include "listener/connection_tail.h"
#include "listener/operation_source.h"
#include "observability/event_line.h"
#include "runtime/escaped_failure.h"
#include "runtime/frame_cache.h"
#include "runtime/oneshot.h"
#include "runtime/scheduler.h"
#include "runtime/timer.h"
#include "session_command/peer_endpoint.h"

namespace brellix::listener {

namespace {

namespace asio = boost::asio;
using session_command::SessionCommand;

constexpr std::chrono::milliseconds kShortagePause{50};
// At most this many connections are accepted per wake-up of the loop, so
// that a stop or a finished task is seen between bursts.
constexpr std::size_t kAcceptBurst = 64;

struct Accepted {
  boost::system::error_code error;
  std::optional<Socket> socket;
  // The peer as accept gave it; the unspecified endpoint when it gave none.
  asio::ip::tcp::endpoint peer;
};

// The implementation a socket object keeps for its service, as the
// object's own operations reach it.
template <typename S>
struct SocketImplOf : S {
  static auto& of(S& socket) { return (socket.*(&SocketImplOf::impl_)).get_implementation(); }
};

// Takes one waiting connection without blocking (would_block when none is
// waiting). The socket is close-on-exec and non-blocking from the start and
// its peer's address comes with it, so that neither costs a system call of
// its own; the socket object is told it is non-blocking by its state alone,
// which is what its own FIONBIO would leave (that ioctl would only set the
// flag the descriptor was accepted with again). The socket belongs to
// `home`, the context that will run its connection: its reads, writes and
// timers then never cross threads.
Accepted take_waiting_connection(Acceptor& acceptor, const asio::any_io_executor& home) {
  Accepted accepted;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int descriptor = -1;
  do {
    length = sizeof address;
    descriptor = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    accepted.error = boost::system::error_code(errno, boost::system::system_category());
    return accepted;
  }
  const bool v6 = address.ss_family == AF_INET6;
  Socket socket(home);
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), descriptor, accepted.error);
  if (accepted.error) {
    ::close(descriptor);
    return accepted;
  }
  if ((address.ss_family == AF_INET || v6) && length <= accepted.peer.capacity()) {
    std::memcpy(accepted.peer.data(), &address, length);
    accepted.peer.resize(length);
  }
  SocketImplOf<Socket>::of(socket).state_ |= asio::detail::socket_ops::user_set_non_blocking;
  accepted.socket.emplace(std::move(socket));
  return accepted;
}

bool nothing_waiting(const Accepted& accepted) {
  return accepted.error == asio::error::would_block || accepted.error == asio::error::try_again;
}

// Waits until the acceptor is readable, then takes the waiting connection;
// a connection that went before it was taken is waited past. Starting a
// wait re-arms the socket's readiness, so connections already waiting (a
// burst cut short, a pause for a shortage) are reported at once.
void wait_and_take(Acceptor& acceptor, asio::any_io_executor home, OperationSource<Accepted>::Done done) {
  auto woken = [&acceptor, home = std::move(home),
                done = std::move(done)](const boost::system::error_code& error) mutable {
    if (error) {
      Accepted failed;
      failed.error = error;
      done(std::move(failed));
      return;
    }
    Accepted accepted = take_waiting_connection(acceptor, home);
    if (nothing_waiting(accepted)) {
      wait_and_take(acceptor, std::move(home), std::move(done));
      return;
    }
    done(std::move(accepted));
  };
  acceptor.async_wait(asio::socket_base::wait_read, std::move(woken));
}

// A connection already waiting is taken at once, with no wait for the
// system to report it; its answer comes from a later turn, never from
// inside the wait that starts it.
void take_or_wait(Acceptor& acceptor, asio::any_io_executor home, OperationSource<Accepted>::Done done) {
  Accepted accepted = take_waiting_connection(acceptor, home);
  if (nothing_waiting(accepted)) {
    wait_and_take(acceptor, std::move(home), std::move(done));
    return;
  }
  asio::post(acceptor.get_executor(),
             [done = std::move(done), accepted = std::move(accepted)]() mutable { done(std::move(accepted)); });
}

OperationSource<Accepted> accept_source(Acceptor& acceptor, asio::any_io_executor home) {
  return OperationSource<Accepted>([&acceptor, home = std::move(home)](OperationSource<Accepted>::Done done) {
    take_or_wait(acceptor, home, std::move(done));
  });
}

// Errors of the one connection being accepted: the next accept is unaffected.
bool is_per_connection_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category()) {
    return false;
  }
  switch (error.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EAGAIN:
    case ETIMEDOUT:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Descriptor or memory shortages: they pass, so accepting pauses instead.
bool is_shortage_error(const boost::system::error_code& error) {
  if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category()) {
    return false;
  }
  return error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS || error.value() == ENOMEM;
}

// The remote end of an accepted socket, for both the per-address limit and
// the connection's label, from what accept gave; asked of the socket only
// when accept gave nothing (the unspecified endpoint when the system could
// not tell then either).
struct AcceptedPeer {
  std::optional<session_command::PeerAddress> address;
  asio::ip::tcp::endpoint endpoint;
};

AcceptedPeer accepted_peer(const Socket& socket, const asio::ip::tcp::endpoint& given) {
  AcceptedPeer peer;
  asio::ip::tcp::endpoint endpoint = given;
  if (endpoint.port() == 0 && endpoint.address().is_unspecified()) {
    boost::system::error_code error;
    endpoint = socket.remote_endpoint(error);
    if (error) return peer;
  }
  peer.address = session_command::peer_address_of(endpoint);
  peer.endpoint = endpoint;
  return peer;
}

// The local address every accepted connection shares: the listening
// socket's own when it is bound to one address (a connection accepted on
// it has that address and port). Nothing for a wildcard address, whose
// connections each have the address they were reached at.
std::optional<session_command::PeerAddress> bound_local_address(const Acceptor& acceptor) {
  boost::system::error_code error;
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error || bound.address().is_unspecified()) return std::nullopt;
  return session_command::peer_address_of(bound);
}

// Classification of one connection, to its client session (not started) if
// it is one. What escapes classification is logged through the tail, with
// the connection's `peer` (only that connection closes); cancellation (the
// set was dropped) is how the task ends, not a fault, and goes on up.
runtime::Awaitable<std::optional<ClientSessionStart>> classify_logged(
    runtime::Awaitable<Classified> classify, std::shared_ptr<ListenerConnectionTail> tail,
    std::optional<session_command::PeerAddress> peer) {
  std::optional<ClientSessionStart> start;
  try {
    Classified classified = co_await std::move(classify);
    if (auto* session = std::get_if<ClientSessionStart>(&classified)) start.emplace(std::move(*session));
  } catch (...) {
    auto failure = runtime::escaped_failure(std::current_exception());
    if (!failure) throw;
    tail->failed(peer, *failure);
  }
  co_return start;
}

// One admitted connection, from classification to its end. A session of a
// runner that keeps the tail is handed on as a task of its own in the
// connection's set, so this frame and its spawn's are gone while the
// session runs; another runner's session (a test's) is awaited here, not
// inside classification, so that classification's frame is gone while it
// runs. The tail goes with the last of this frame and the session's context.
runtime::Awaitable<void> run_connection(runtime::Awaitable<Classified> classify,
                                        std::shared_ptr<ListenerConnectionTail> tail,
                                        std::optional<session_command::PeerAddress> peer,
                                        runtime::TaskSet::Spawner connections) {
  std::optional<ClientSessionStart> start = co_await classify_logged(std::move(classify), tail, peer);
  if (start && start->task) {
    runtime::ParkableTask session = std::move(*start->task);
    start->task.reset();
    tail->keep_until_end(std::move(*start));
    start.reset();
    tail.reset();
    auto home = co_await asio::this_coro::executor;
    // The session's spawn lasts as long as the session: its frames get
    // blocks of their own size, not ones this thread keeps from
    // classification's.
    runtime::release_cached_frames();
    (void)connections.spawn(std::move(session), home);
  } else if (start) {
    try {
      (void)co_await std::move(start->session);
    } catch (...) {
      auto failure = runtime::escaped_failure(std::current_exception());
      if (!failure) throw;
      tail->failed(peer, *failure);
    }
    tail->keep_until_end(std::move(*start));
  }
}

// Not a coroutine itself: the connection and its socket go to
// classification's frame, which ends when the connection is classified.
runtime::Awaitable<void> run_connection_task(Socket socket, AcceptedConnection connection,
                                             runtime::WatchReceiver<bool> stop,
                                             std::shared_ptr<ListenerConnectionTail> tail,
                                             runtime::TaskSet::Spawner connections) {
  connection.connection_tail = tail;
  const auto peer = connection.peer;
  auto classify = classify_and_hand_off(std::move(socket), std::move(connection), std::move(stop));
  return run_connection(std::move(classify), std::move(tail), peer, std::move(connections));
}

enum class AcceptWake : std::uint8_t { StopChanged, StopFalse, TaskEnded, TaskFailed, Accept };

struct AcceptEvent {
  AcceptWake wake = AcceptWake::StopChanged;
  runtime::TaskEnd task_end = runtime::TaskEnd::Completed;
  std::optional<Accepted> accepted;
};

// The first finished task that did not complete normally, if any.
std::optional<runtime::TaskEnd> drain_finished_connections(runtime::TaskSet& connections) {
  while (auto end = connections.try_join_next()) {
    if (*end != runtime::TaskEnd::Completed) return end;
  }
  return std::nullopt;
}

// A connection already waiting in the backlog, taken without blocking;
// nothing when none is waiting.
std::optional<Accepted> accept_pending(Acceptor& acceptor, const asio::any_io_executor& home) {
  Accepted accepted = take_waiting_connection(acceptor, home);
  if (nothing_waiting(accepted)) return std::nullopt;
  return accepted;
}

// One accepted socket: its options, the per-address and connection limits,
// then its task on the worker its socket belongs to. The task's frames are
// made on that worker, which frees them; the connection's own parts live in
// classification's frame only.
// `options_inherited`: the listening socket carries the accepted sockets'
// options, which each accepted socket then has from the start.
void admit_connection(Socket socket, const asio::ip::tcp::endpoint& given_peer, bool options_inherited,
                      AcceptLoopInputs& in, runtime::TaskSet& connections) {
  runtime::Clock& clock = *in.context.clock;
  AcceptedPeer peer = accepted_peer(socket, given_peer);
  if (!options_inherited) {
    if (auto error = apply_keepalive(socket, in.keepalive)) {
      observability::write_event_line("BRELLIX_ACCEPTED_SOCKET_REJECTED operation=keepalive peer={} error={}",
                                      endpoint_text(peer.endpoint), error.message());
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    (void)apply_no_delay(socket);  // a connection without it is only slower
  }
  std::shared_ptr<PreloginSlot> slot;
  bool capped = false;
  if (in.prelogin && peer.address) {
    slot = in.prelogin->try_take(*peer.address, clock.now());
    capped = slot == nullptr;
  }
  std::optional<runtime::SemaphorePermit> permit;
  bool admitted = !capped;
  if (capped) {
    boost::system::error_code ignored;
    socket.close(ignored);
  } else if (in.permits) {
    permit = in.permits->try_acquire();
    // No permit free: the oldest connection that has not logged in gives
    // its own up, unless a smaller pool is still waiting for permits.
    if (!permit && in.prelogin && !in.permits->shrink_pending()) permit = in.prelogin->evict_oldest(clock.now());
    admitted = permit.has_value();
  }
  if (admitted) {
    in.open_connections->fetch_add(1, std::memory_order_acq_rel);
    const bool counted = permit.has_value();
    if (!in.tail_shared) {
      in.tail_shared = SharedTailParts::make(in.open_connections, in.context.close_gate);
    }
    auto tail = ListenerConnectionTail::make(peer.endpoint, permit ? std::move(*permit) : runtime::SemaphorePermit(),
                                             in.tail_shared);
    if (slot && counted) slot->make_evictable(ListenerConnectionTail::permit_of(tail), socket.native_handle());
    AcceptedConnection connection;
    connection.shared = in.shared_context;
    connection.prelogin_slot = std::move(slot);
    connection.peer = peer.address;
    auto home = socket.get_executor();
    connections.spawn_made(
        [socket = std::move(socket), connection = std::move(connection), stop = in.stop, tail = std::move(tail),
         spawner = connections.spawner()]() mutable {
          return run_connection_task(std::move(socket), std::move(connection), std::move(stop), std::move(tail),
                                     std::move(spawner));
        },
        home);
  } else if (!capped) {
    // A refused connection is counted and closed here, on the accept loop:
    // nothing more is done for it.
    in.permits->count_refused();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace

bool is_transient_accept_error(const boost::system::error_code& error) {
  return error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::would_block || error == asio::error::timed_out || error == asio::error::interrupted;
}

std::string_view status_text(ListenerState state) {
  switch (state) {
    case ListenerState::Listening:
      return "listening";
    case ListenerState::Retrying:
      return "retrying";
    case ListenerState::Failed:
      return "error";
    case ListenerState::Stopped:
      return "stopped";
  }
  return "error";
}

runtime::Awaitable<AcceptLoopEnd> run_accept_loop(AcceptLoopInputs in) {
  auto io = co_await asio::this_coro::executor;
  runtime::Clock& clock = *in.context.clock;
  runtime::TaskSet connections(io);
  std::optional<AcceptLoopEnd> end;
  bool stopping = in.stop.borrow();
  std::optional<OperationSource<Accepted>> accepting;
  // One line per run of shortages, not one per pause.
  bool in_shortage = false;
  {
    // Waiting connections after the first of a burst are taken without
    // waiting; the awaited accept is unaffected.
    boost::system::error_code ignored;
    in.acceptor.non_blocking(true, ignored);
  }
  // Set once on the listening socket, the options reach every connection
  // whose handshake completes after that (Linux copies the listening
  // socket's options to each such connection), so that no accepted socket
  // needs system calls of its own for them. Connections that were already
  // waiting in the backlog predate the options: until the backlog has once
  // been found empty, each accepted socket is given them itself. Should the
  // listening socket refuse one, every accepted socket is given them as it
  // comes, and refused or closed as before.
  const bool listener_carries_options = !apply_keepalive(in.acceptor, in.keepalive) && !apply_no_delay(in.acceptor);
  in.context.local = bound_local_address(in.acceptor);
  in.shared_context = std::make_shared<const SharedConnectionContext>(in.context);
  bool backlog_predates_options = true;
  // The worker the next accepted connection goes to: taken from the ring
  // once and kept until a connection has gone to it, so that an accept that
  // finds nothing waiting uses no turn. Otherwise every connection arriving
  // alone would take two turns, and with an even number of workers all of
  // them would go to half the workers.
  std::optional<asio::any_io_executor> next_home;
  auto home_for_next = [&]() -> asio::any_io_executor {
    if (!next_home) next_home = in.workers ? in.workers->next() : io;
    return *next_home;
  };
  while (!end && !stopping) {
    if (!accepting) accepting.emplace(accept_source(in.acceptor, home_for_next()));
    runtime::WatchReceiver<bool>* watched = &in.stop;
    auto stop_branch = runtime::branch(
        in.stop.changed_source(), [watched](std::expected<void, runtime::WatchError> change) -> std::optional<AcceptEvent> {
          if (!change || watched->borrow()) return AcceptEvent{AcceptWake::StopChanged, {}, {}};
          return AcceptEvent{AcceptWake::StopFalse, {}, {}};
        });
    auto task_branch = runtime::branch_if(!connections.empty(), connections.join_source(),
                                          [](runtime::TaskEnd task_end) -> std::optional<AcceptEvent> {
                                            return AcceptEvent{task_end == runtime::TaskEnd::Completed
                                                                   ? AcceptWake::TaskEnded
                                                                   : AcceptWake::TaskFailed,
                                                               task_end, {}};
                                          });
    auto accept_branch = runtime::branch(*accepting, [](Accepted accepted) -> std::optional<AcceptEvent> {
      return AcceptEvent{AcceptWake::Accept, {}, std::move(accepted)};
    });
    auto wait = runtime::select(std::move(stop_branch), std::move(task_branch), std::move(accept_branch));
    AcceptEvent event = co_await std::move(wait);

    if (event.wake == AcceptWake::StopChanged) {
      stopping = true;
    } else if (event.wake == AcceptWake::TaskFailed) {
      end = AcceptLoopEnd{AcceptLoopEnd::Kind::ConnectionTaskFailed, {}, event.task_end};
    } else if (event.wake == AcceptWake::Accept) {
      accepting.reset();
      // Connections that arrived together are taken in one wake-up: each
      // further one is accepted without waiting, until none is pending.
      std::optional<Accepted> accepted = std::move(event.accepted);
      for (std::size_t taken = 0; accepted && !end; ++taken) {
        if (!accepted->error && in.accept_fault) {
          if (auto injected = in.accept_fault()) {
            accepted->error = *injected;
            accepted->socket.reset();
          }
        }
        if (accepted->error) {
          if (is_shortage_error(accepted->error)) {
            if (!in_shortage) {
              observability::write_event_line("BRELLIX_LISTENER_ACCEPT_PAUSED error={}", accepted->error.message());
            }
            in_shortage = true;
            co_await runtime::sleep_for(clock, kShortagePause);
            break;
          }
          if (!is_per_connection_error(accepted->error)) {
            end = AcceptLoopEnd{AcceptLoopEnd::Kind::AcceptFailed, accepted->error, {}};
            break;
          }
        } else {
          in_shortage = false;
          next_home.reset();
          admit_connection(std::move(*accepted->socket), accepted->peer,
                           listener_carries_options && !backlog_predates_options, in, connections);
        }
        accepted.reset();
        if (taken + 1 < kAcceptBurst && !in.stop.borrow()) {
          accepted = accept_pending(in.acceptor, home_for_next());
          if (!accepted) backlog_predates_options = false;
        }
      }
    }
    if (!end) {
      if (auto failed = drain_finished_connections(connections)) {
        end = AcceptLoopEnd{AcceptLoopEnd::Kind::ConnectionTaskFailed, {}, *failed};
      }
    }
  }
  if (!end) {
    // Stop path: no further connection, then every connection to its end.
    boost::system::error_code ignored;
    in.acceptor.close(ignored);
    while (!end && !connections.empty()) {
      auto finished = co_await connections.join_next();
      if (finished && *finished != runtime::TaskEnd::Completed) {
        end = AcceptLoopEnd{AcceptLoopEnd::Kind::ConnectionTaskFailed, {}, *finished};
      }
    }
    if (!end) end = AcceptLoopEnd{AcceptLoopEnd::Kind::Stopped, {}, {}};
  } else {
    boost::system::error_code ignored;
    in.acceptor.close(ignored);
  }
  co_return *end;
}

namespace {

runtime::Awaitable<void> accept_loop_task(AcceptLoopInputs inputs, runtime::OneshotSender<AcceptLoopEnd> done) {
  auto loop = run_accept_loop(std::move(inputs));
  AcceptLoopEnd end = co_await std::move(loop);
  (void)done.send(end);
}

void write_state(const StateCell& cell, ListenerState state) {
  cell->store(static_cast<std::uint8_t>(state), std::memory_order_release);
}

}  // namespace

// `stop_sender` is only held: the listener's connections read a stop signal
// whose sender is gone as a stop, so it lives as long as this task.
runtime::Awaitable<void> run_listener(Acceptor acceptor, settings::SocketEndpoint endpoint, ListenerContext context,
                                      [[maybe_unused]] runtime::WatchSender<bool> stop_sender,
                                      runtime::WatchReceiver<bool> stop,
                                      StateCell state) {
  auto io = co_await asio::this_coro::executor;
  runtime::Clock& clock = *context.connection.clock;
  std::uint32_t restarts = 0;
  std::optional<Acceptor> socket(std::move(acceptor));
  while (socket) {
    auto [accept_done, accept_result] = runtime::make_oneshot<AcceptLoopEnd>();
    runtime::TaskSet loops(io);
    AcceptLoopInputs inputs{std::move(*socket), context.connection, context.permits, context.open_connections,
                            context.keepalive, stop, context.accept_fault, context.prelogin, context.workers};
    auto dispatch = std::make_shared<session_command::CommandDispatch>(context.executor, context.handler_slots);
    inputs.context.dispatch = dispatch;
    socket.reset();
    loops.spawn(accept_loop_task(std::move(inputs), std::move(accept_done)));

    // A loop task that vanished without an answer counts as failed.
    auto answer = co_await accept_result.receive();
    AcceptLoopEnd accept_end =
        answer ? *answer : AcceptLoopEnd{AcceptLoopEnd::Kind::ConnectionTaskFailed, {}, runtime::TaskEnd::Cancelled};
    if (accept_end.kind != AcceptLoopEnd::Kind::Stopped && !stop.borrow()) {
      if (accept_end.kind == AcceptLoopEnd::Kind::ConnectionTaskFailed) {
        write_state(state, ListenerState::Failed);
      } else {
        bool retry = is_transient_accept_error(accept_end.error) && restarts < context.restart_limit;
        write_state(state, retry ? ListenerState::Retrying : ListenerState::Failed);
      }
    }
    // Every connection has ended; the commands they left run to their end.
    co_await dispatch->close_and_drain();
    const runtime::SteadyTime ended_at = clock.now();
    (void)co_await loops.join();

    bool accept_decisive = accept_end.kind != AcceptLoopEnd::Kind::Stopped;
    if (stop.borrow()) {
      write_state(state, ListenerState::Stopped);
    } else if (accept_end.kind == AcceptLoopEnd::Kind::ConnectionTaskFailed || !accept_decisive) {
      write_state(state, ListenerState::Failed);
    } else if (is_transient_accept_error(accept_end.error) && restarts < context.restart_limit) {
      ++restarts;
      write_state(state, ListenerState::Retrying);
      co_await runtime::sleep_until(clock, ended_at + context.restart_delay);
      if (stop.borrow()) {
        write_state(state, ListenerState::Stopped);
      } else {
        auto bound = bind_listener_socket(io, endpoint);
        if (bound) {
          write_state(state, ListenerState::Listening);
          socket.emplace(std::move(*bound));
        } else {
          write_state(state, ListenerState::Failed);
        }
      }
    } else {
      write_state(state, ListenerState::Failed);
    }
  }
  decrement_saturating(*context.running_listeners);
}

}  // namespace brellix::listener

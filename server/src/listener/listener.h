// One OpenNap listener endpoint: its accept loop (keepalive, the server-wide
// connection permit, the cap per source address on connections not yet
// logged in, one task per admitted connection, the count and close of a
// refused connection)
// and its command dispatch, inside `run_listener`, which keeps the endpoint's
// state byte and binds again after a transient accept failure, at most twice
// in its life.
// The listener task owns its accept loop and its dispatch; the state cell, the stop signal, the
// permit pool and the counters are shared through reference-counted handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "listener/connection_context.h"
#include "listener/connection_tail_shared.h"
#include "session_command/command_dispatch.h"
#include "listener/permit_pool.h"
#include "listener/prelogin_cap.h"
#include "listener/sockets.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "settings/store/ip_address.h"
#include "settings/tuning_documents.h"

namespace brellix::runtime {
class ExecutorRing;
}

namespace brellix::listener {

enum class ListenerState : std::uint8_t { Listening = 0, Retrying = 1, Failed = 2, Stopped = 3 };

using StateCell = std::shared_ptr<std::atomic<std::uint8_t>>;

// Replaces the error of a completed accept (tests inject accept failures
// through it); the accepted socket is then closed.
using AcceptFault = std::function<std::optional<boost::system::error_code>()>;

struct ListenerContext {
  ConnectionContext connection;
  std::shared_ptr<ConnectionPermitPool> permits;  // null: no limit
  // Null: connections that have not logged in are not capped per address.
  std::shared_ptr<PreloginCap> prelogin;
  std::shared_ptr<std::atomic<std::uint64_t>> open_connections = std::make_shared<std::atomic<std::uint64_t>>(0);
  settings::TcpKeepaliveSettings keepalive;
  std::shared_ptr<session_command::CommandExecutor> executor;
  std::chrono::milliseconds restart_delay{50};
  std::size_t handler_slots = 1;  // also the number of search slots
  std::uint32_t restart_limit = 2;
  // The worker contexts connections are spread over; null: every connection
  // runs on the listener's own executor.
  std::shared_ptr<runtime::ExecutorRing> workers;
  std::shared_ptr<std::atomic<std::uint64_t>> running_listeners = std::make_shared<std::atomic<std::uint64_t>>(0);
  AcceptFault accept_fault;
};

struct AcceptLoopEnd {
  enum class Kind : std::uint8_t { AcceptFailed, ConnectionTaskFailed, Stopped };
  Kind kind = Kind::Stopped;
  boost::system::error_code error;  // AcceptFailed
  runtime::TaskEnd task_end = runtime::TaskEnd::Completed;  // ConnectionTaskFailed
};

// Connection reset, connection aborted, would block, timed out, interrupted.
bool is_transient_accept_error(const boost::system::error_code& error);

struct AcceptLoopInputs {
  Acceptor acceptor;
  ConnectionContext context;
  std::shared_ptr<ConnectionPermitPool> permits;
  std::shared_ptr<std::atomic<std::uint64_t>> open_connections;
  settings::TcpKeepaliveSettings keepalive;
  runtime::WatchReceiver<bool> stop;
  AcceptFault accept_fault;
  std::shared_ptr<PreloginCap> prelogin;
  std::shared_ptr<runtime::ExecutorRing> workers;  // null: the accept loop's executor
  // Made by the loop's first admission, from `open_connections` and the
  // context's close gate.
  SharedTailParts tail_shared = nullptr;
  // What the loop's connections share of `context`: made by the loop once
  // it has set the local address.
  std::shared_ptr<const SharedConnectionContext> shared_context = nullptr;
};

// Accepts until the stop signal (then waits for every connection task:
// Stopped), a permanent accept error (AcceptFailed) or a failed connection
// task. A connection over its source address's cap on connections not yet
// logged in is closed at once, before it takes a permit. When no permit is
// free, the oldest connection that has not logged in is evicted and its
// permit goes to the new one. Errors of one connection that Linux reports through accept are
// skipped; descriptor or memory shortages pause accepting for 50 ms.
runtime::Awaitable<AcceptLoopEnd> run_accept_loop(AcceptLoopInputs inputs);

// The listener task of one bound endpoint, to its end.
runtime::Awaitable<void> run_listener(Acceptor acceptor, settings::SocketEndpoint endpoint, ListenerContext context,
                                      runtime::WatchSender<bool> stop_sender, runtime::WatchReceiver<bool> stop,
                                      StateCell state);

// "listening", "retrying", "error", "stopped".
std::string_view status_text(ListenerState state);

}  // namespace brellix::listener

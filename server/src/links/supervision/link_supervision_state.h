// What the link supervisor's sources share: the supervisor's state, a
// registered link on its way to running, and the steps that both the
// accepted and the dialled links take once logged in. For the supervisor's
// own sources only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "links/link_notices.h"
#include "links/link_runtime.h"
#include "links/link_table.h"
#include "links/supervision/link_proof_throttle.h"
#include "links/supervision/link_supervisor.h"
#include "listener/sockets.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"

namespace brellix::links {

struct LinkSupervisor::State : std::enable_shared_from_this<LinkSupervisor::State> {
  explicit State(LinkSupervisionInputs in) : inputs(std::move(in)) {}

  LinkSupervisionInputs inputs;
  boost::asio::any_io_executor executor;
  std::shared_ptr<LinkRuntime> runtime;
  std::shared_ptr<LinkService> service;
  std::shared_ptr<listener::LinkAcceptor> acceptor;
  bool degraded = true;
  runtime::WatchSender<bool> quit = runtime::make_watch(false).first;
  // Wrong password proofs hold back the next challenges of their address and
  // name; a peer so held still sees its challenge within half its handshake
  // time-out.
  std::chrono::milliseconds proof_throttle_longest =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(inputs.handshake_timeout / 2),
                 LinkProofThrottle::kFirstBackOff, LinkProofThrottle::kLongestBackOff);
  LinkProofThrottle proof_throttle{proof_throttle_longest};
  // Inbound link logins that ended before the peer proved who it is: one
  // event line a minute at most counts them, so that logins that cost their
  // sender nothing cannot fill the log.
  struct RefusedLogins {
    std::mutex mutex;  // guards the two below; a leaf lock
    std::optional<runtime::SteadyTime> logged_at;
    std::uint64_t unlogged = 0;
  };
  RefusedLogins refused_logins;

  struct Runner {
    LinkTarget target;
    runtime::WatchSender<bool> stop;
  };
  // Runners by endpoint key, and every supervision task. Taken before the
  // link table; never held across a wait.
  std::mutex mutex;
  std::map<std::string, Runner> runners;
  // The stop of each running inbound link, by link name: a withdrawal ends it.
  std::map<std::string, runtime::WatchSender<bool>, std::less<>> inbound_stops;
  // Why a link that is told to stop stops, by ASCII-lower-cased link name:
  // a withdrawal here. A stop without an entry is the shutdown.
  std::map<std::string, DepartureReason, std::less<>> withdrawals;
  std::unique_ptr<runtime::TaskSet> tasks;
  bool stopping = false;

  void spawn(runtime::Awaitable<void> task) {
    std::lock_guard lock(mutex);
    if (tasks && !stopping) tasks->spawn(std::move(task));
  }
  runtime::Clock& clock() const { return *inputs.clock; }
  std::chrono::milliseconds handshake() const { return inputs.handshake_timeout; }
  std::uint64_t next_generation() {
    std::uint64_t generation = runtime->generations->fetch_add(1) + 1;
    return generation == 0 ? std::numeric_limits<std::uint64_t>::max() : generation;
  }
  // Whether this side's own reconnect runner wants the link: a refused
  // inbound attempt of such a server is a lost race, not a disabled link.
  bool is_outbound_target(const LinkTarget& target) {
    std::lock_guard lock(mutex);
    return runners.contains(target.key);
  }
  void notify(LinkEvent event) {
    if (!inputs.notices) return;
    notify_link_event(*inputs.notices, std::move(event));
  }
};

namespace detail {

using State = LinkSupervisor::State;

// One registered link on its way to running.
struct LinkRun {
  std::string name;
  std::uint64_t generation = 0;
  std::int32_t peer_route = 0;
  LinkDialect dialect = LinkDialect::SlavaNap24;
  bool big_endian = true;
  bool inbound = false;
  bool compress = false;  // the row says "max"; only with big-endian link framing
  TopologyEntry entry;
  std::string announced_name;
  std::string login_host;  // an accepted link: the host name its login gave
};

// The cleanup request of a link task that ends without cleaning up after
// itself (cancelled half-way); none once the server is stopping, when
// what is left no longer matters.
struct AttemptCleanup {
  AttemptCleanup(const LinkRuntime& runtime, std::string name, std::uint64_t generation, bool teardown)
      : guard(std::move(name), runtime.cleanup_sender, generation, teardown), stopping(runtime.stopping) {}
  AttemptCleanup(const AttemptCleanup&) = delete;
  AttemptCleanup& operator=(const AttemptCleanup&) = delete;
  ~AttemptCleanup() {
    if (stopping->load()) guard.disarm();
  }
  void settled() { guard.disarm(); }

  LinkCleanupGuard guard;
  std::shared_ptr<std::atomic<bool>> stopping;
};

std::string lower(std::string_view text);

LinkEvent event_of(LinkEventKind kind, std::string hostname, std::string reason = {}, std::string ip = {},
                   std::string version = {}, std::uint32_t limit = 0);

// A failure event of a configured server: its kind is kept as how the
// server's last attempt ended, then the event goes to the notices.
runtime::Awaitable<void> record_failure(std::shared_ptr<LinkRuntime> runtime, LinkEvent event);

// Registers the session of a login that passed: the reservation must still
// be this attempt's; then the text flag, the dialect and the LoggedIn state.
runtime::Awaitable<std::optional<LinkOutboundReceiver>> register_link(std::shared_ptr<State> state, LinkRun run,
                                                                      bool inbound);

// After the login: the session is registered (LoggedIn), then runs until the
// link ends or the stop signal comes. The outcome: Stop after the stop
// signal, Failed otherwise.
// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<LinkAttemptOutcome> run_registered_link(std::shared_ptr<State> state, listener::Socket& socket,
                                                           LinkRun run, LinkOutboundReceiver queue,
                                                           runtime::WatchReceiver<bool> stop);

// One outbound attempt for a reserved name, from the dial to the end of the
// link.
runtime::Awaitable<LinkAttemptOutcome> run_outbound_attempt(std::shared_ptr<State> state, LinkTarget target,
                                                            WipedBytes password, std::uint64_t generation,
                                                            runtime::WatchReceiver<bool> stop);

// The reconnect runner of an enabled linked server, unless the supervisor
// is stopping.
void start_runner(const std::shared_ptr<State>& state, LinkTarget target);

// A random 16-bit draw from the system's generator; 0 when it fails.
std::uint16_t system_random();

// The supervisor's acceptor of inbound server links (link_acceptance.cpp).
std::shared_ptr<listener::LinkAcceptor> make_supervised_link_acceptor(std::weak_ptr<State> state);

}  // namespace detail
}  // namespace brellix::links

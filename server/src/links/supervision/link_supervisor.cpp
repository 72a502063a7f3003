#include "links/supervision/link_supervisor.h"

#include <openssl/rand.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "links/codec/link_container.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/codec/link_login.h"
#include "links/codec/topology_messages.h"
#include "links/codec/transport_utilities.h"
#include "links/link_session.h"
#include "links/link_session_loop.h"
#include "links/link_traffic.h"
#include "links/store/link_settings.h"
#include "links/store/runtime_config.h"
#include "links/supervision/link_burst.h"
#include "links/supervision/link_keepalive.h"
#include "links/supervision/link_proof_throttle.h"
#include "links/supervision/link_supervision_state.h"
#include "links/supervision/link_teardown.h"
#include "links/supervision/link_writer.h"
#include "links/supervision/local_link_host.h"
#include "listener/frame_reader.h"
#include "observability/event_line.h"
#include "runtime/scheduler.h"
#include "runtime/stop_wait.h"
#include "runtime/task_set.h"
#include "runtime/timer.h"

namespace brellix::links {

namespace asio = boost::asio;
using listener::Socket;
using detail::AttemptCleanup;
using detail::event_of;
using detail::LinkRun;
using detail::lower;
using detail::record_failure;
using detail::register_link;
using detail::run_outbound_attempt;
using detail::run_registered_link;
using detail::start_runner;
using detail::State;
using detail::system_random;

std::int32_t link_handle_of(std::uint16_t random) { return static_cast<std::int32_t>(random % 16382) + 1; }

std::optional<LocalLinkEndpoint> validate_endpoint(std::string_view host, std::uint16_t port) {
  if (port == 0) return std::nullopt;
  auto checked = check_endpoint_text(host);
  if (!checked || checked->find('"') != std::string::npos) return std::nullopt;
  return LocalLinkEndpoint{std::move(*checked), port};
}

runtime::Awaitable<bool> abandon_link_registration(std::shared_ptr<LinkRuntime> runtime,
                                                  std::shared_ptr<registry::RemoteUserTable> remote_users,
                                                  std::string name, std::uint64_t generation) {
  bool abandoned = false;
  {
    auto owners = co_await runtime->route_owners->lock();
    auto directory = co_await runtime->directory->lock();
    auto table = co_await runtime->table->lock();
    release_reservation(*table, name, generation);
    if (auto* session = table->find_current(name, generation);
        session != nullptr &&
        (session->state == LinkSessionState::Registered || session->state == LinkSessionState::LoggedIn)) {
      abandoned = retire_unsynchronized_session(*table, name, generation);
    }
    auto link = directory->links.find(name);
    if (abandoned && link != directory->links.end() && link->second.generation == generation) {
      directory->links.erase(link);
      directory->outbox.targets.erase(name);
      remove_server_from_topology(table->topology, name);
      std::erase_if(owners->owners, [&](const auto& entry) { return entry.second == generation; });
    }
  }
  if (abandoned) runtime->topology_changed.notify();
  if (abandoned) forget_users_of_link(*runtime, remote_users, generation);
  co_return abandoned;
}

namespace {

// The servers this side reaches, as the peer of `except` is told of them.
std::vector<TopologyEntry> servers_for_peer(const ServerDirectory& directory, std::string_view except,
                                            std::int32_t own_route) {
  std::vector<TopologyEntry> servers;
  for (const auto& [name, link] : directory.links) {
    if (name == except) continue;
    auto entry = link.entry;
    entry.parent_route_id = own_route;
    servers.push_back(entry);
    for (const auto& behind : link.behind) servers.push_back(behind);
  }
  return servers;
}

// The link leaves the table, the directory and the topology with every
// server behind it, and its users go; the other links hear that the server
// left.
runtime::Awaitable<void> tear_down_link(std::shared_ptr<State> state, LinkRun run, DepartureReason reason) {
  auto tearing = tear_down_link_topology(state->runtime, state->inputs.remote_users,
                                         LinkDeparture{run.name, run.generation, std::move(reason), std::nullopt});
  (void)co_await std::move(tearing);
}

// The one cleanup coordinator of the runtime: the requests of link tasks
// that ended half-way, one at a time in arrival order, until the queue
// closes, the runtime goes or the server stops.
runtime::Awaitable<void> run_cleanup_coordinator(std::weak_ptr<State> weak_state, LinkCleanupReceiver receiver,
                                                 std::weak_ptr<LinkRuntime> weak_runtime) {
  auto quit = runtime::make_watch(true).second;
  if (auto state = weak_state.lock()) quit = state->quit.subscribe();
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    auto waiting = receiver.receive() || runtime::until_stopped(quit);
    auto woke = co_await std::move(waiting);
    if (woke.index() == 1) co_return;
    auto request = std::move(std::get<0>(woke));
    if (!request) co_return;
    auto runtime = weak_runtime.lock();
    auto state = weak_state.lock();
    if (!runtime || !state) co_return;
    if (request->teardown) {
      LinkRun run;
      run.name = std::move(request->name);
      run.generation = request->generation;
      auto tearing = tear_down_link(std::move(state), std::move(run), DepartureReason{DepartureKind::LinkLost});
      co_await std::move(tearing);
    } else {
      auto abandoning = abandon_link_registration(state->runtime, state->inputs.remote_users, std::move(request->name),
                                                  request->generation);
      co_await std::move(abandoning);
    }
  }
}

// A link that ended by its stop signal was withdrawn here or ended by the
// shutdown; any other end is a loss.
DepartureReason departure_reason(State& state, const std::string& name, LinkAttemptOutcome outcome) {
  std::lock_guard lock(state.mutex);
  auto withdrawal = state.withdrawals.extract(lower(name));
  if (outcome != LinkAttemptOutcome::Stop) return DepartureReason{DepartureKind::LinkLost};
  if (withdrawal) return std::move(withdrawal.mapped());
  return DepartureReason{DepartureKind::QuietClose};
}

}  // namespace

namespace detail {

std::string lower(std::string_view text) { return lower_ascii_text(text); }

std::uint16_t system_random() {
  unsigned char bytes[2] = {0, 0};
  if (RAND_bytes(bytes, 2) != 1) return 0;
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

LinkEvent event_of(LinkEventKind kind, std::string hostname, std::string reason, std::string ip, std::string version,
                   std::uint32_t limit) {
  LinkEvent event;
  event.kind = kind;
  event.hostname = std::move(hostname);
  event.reason = std::move(reason);
  event.ip = std::move(ip);
  event.version = std::move(version);
  event.limit = limit;
  return event;
}

// A failure event of a configured server: its kind is kept as how the
// server's last attempt ended, then the event goes to the notices.
runtime::Awaitable<void> record_failure(std::shared_ptr<LinkRuntime> runtime, LinkEvent event) {
  auto table = co_await runtime->table->lock();
  record_link_event(*table, std::move(event));
}

// After the login: the session is registered (LoggedIn). The directory and
// the topology learn the peer, the burst is queued ahead of everything else,
// the session starts synchronising and the other links hear of the new
// server; then the session loop and the writer run until the link ends or
// the stop signal comes. The outcome: Stop after the stop signal, Failed
// otherwise.
// kept alive by: the link task, which owns the socket and awaits this call
runtime::Awaitable<LinkAttemptOutcome> run_registered_link(std::shared_ptr<State> state, Socket& socket,
                                                           LinkRun run, LinkOutboundReceiver queue,
                                                           runtime::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto runtime = state->runtime;
  auto host = runtime->host;
  AttemptCleanup cleanup(*runtime, run.name, run.generation, true);
  LinkAttemptOutcome outcome = LinkAttemptOutcome::Failed;
  {
    // A withdrawal meant for an earlier link of the name is not this one's.
    std::lock_guard lock(state->mutex);
    state->withdrawals.erase(lower(run.name));
  }
  std::vector<TopologyEntry> servers;
  bool ready = true;
  // The whole initial synchronisation ends within the handshake time-out.
  const runtime::SteadyTime sync_deadline = state->clock().now() + state->handshake();
  // Topology changes wait from the snapshot of the burst to the end of the
  // activation, so that each one is either in the burst or reaches the peer
  // after it. The route owners' lock is what every topology change takes
  // first; no network input or output happens under it.
  std::optional<RouteOwnersCell::Guard> topology_change;
  topology_change.emplace(co_await runtime->route_owners->lock());
  {
    auto directory = co_await runtime->directory->lock();
    auto table = co_await runtime->table->lock();
    auto* session = table->find_current(run.name, run.generation);
    // A route id the topology gives another server refuses the link.
    if (auto route = table->topology.routes.find(run.peer_route);
        session == nullptr || (route != table->topology.routes.end() && route->second != run.name)) {
      ready = false;
    } else {
      auto& topology = table->topology;
      topology.direct_links.insert(run.name);
      topology.routes[run.peer_route] = run.name;
      topology.link_routes[run.name] = run.peer_route;
      topology.server_routes[run.name].insert(run.peer_route);
      directory->links[run.name] = DirectoryLink{run.entry, {}, run.generation, run.announced_name};
      if (state->inputs.remote_users)
        (void)state->inputs.remote_users->set_link_owner(
            static_cast<std::uint32_t>(run.peer_route),
            registry::LinkOwner{run.entry.hostname, run.announced_name.empty() ? run.entry.hostname : run.announced_name,
                                run.generation, 0});
      servers = servers_for_peer(*directory, run.name, runtime->own_route);
    }
  }
  if (ready) runtime->topology_changed.notify();
  if (ready) {
    BurstInputs burst;
    burst.own_route = runtime->own_route;
    burst.peer_generation = run.generation;
    burst.max_payload = state->inputs.max_payload;
    burst.max_sessions = state->inputs.max_sessions;
    burst.dialect = run.dialect;
    burst.accepting_side = run.inbound;
    burst.limits = host->link_sync_limits();
    burst.servers = std::move(servers);
    burst.database = state->inputs.database;
    burst.channels = state->inputs.channels;
    burst.shares = state->inputs.shares;
    if (runtime->local_identity) burst.server_name = read_shared_name(*runtime->local_identity->server_name);
    // Announced as the server's alias, which here is its configured name.
    burst.announced_name = state->inputs.server_name;
    if (state->inputs.guild_presentations) burst.guild = state->inputs.guild_presentations();
    auto job = [burst = std::move(burst), registry = state->inputs.registry, remote = state->inputs.remote_users] {
      return build_consistent_burst([&] { return build_initial_burst(burst, *registry, *remote); });
    };
    // The stop signal and the synchronisation's deadline end the wait for
    // the burst: the topology changes held back meanwhile wait no longer.
    auto building = await_initial_burst(state->clock(), *state->inputs.pool, sync_deadline, stop, std::move(job));
    auto built = co_await std::move(building);
    if (!built) {
      ready = false;
    } else {
      auto directory = co_await runtime->directory->lock();
      auto table = co_await runtime->table->lock();
      auto* session = table->find_current(run.name, run.generation);
      if (session == nullptr || !session->outbound) {
        ready = false;
      } else {
        const auto now = table->clock->now();
        for (auto& message : *built) push_link_frame(*session->outbound, std::move(message), run.generation, now);
        auto preparing = prepare_link_session(*table, run.name, run.generation);
        auto prepared = co_await std::move(preparing);
        ready = prepared && mark_session_synchronizing(*table, std::move(*prepared));
      }
      if (ready) {
        // The topology changes this session must still be told of once its
        // peer's synchronisation is in, recorded from now on.
        directory->outbox.targets.insert_or_assign(run.name, std::map<std::int32_t, OutboxSlot>{});
        auto frame = encode_topology_entry(run.entry, LinkTextMode::Cp932);
        if (frame)
          broadcast_topology_change(*table, directory->outbox, runtime->own_route, run.peer_route, std::move(*frame),
                                    run.name, &run.entry);
      }
    }
  }
  topology_change.reset();
  // An accepted link is told to the operators once it is synchronising and
  // the topology knows it, not when the peer was merely answered.
  if (ready && run.inbound) state->notify(event_of(LinkEventKind::Inbound, run.login_host, {}, {}, {}, 0));
  if (ready) {
    LinkSessionStart start;
    start.name = run.name;
    start.initial_limit = state->handshake();
    start.runtime = runtime;
    start.generation = run.generation;
    start.max_payload = state->inputs.max_payload;
    start.peer_route = run.peer_route;
    start.own_route = runtime->own_route;
    start.big_endian = run.big_endian;
    start.inbound = run.inbound;
    start.dialect = run.dialect;
    auto race = run_link_session(socket, std::move(start)) ||
                run_link_writer(socket, std::move(queue), run.generation, run.big_endian, state->inputs.clock,
                                LinkCompression{run.compress && run.big_endian, state->inputs.max_payload}) ||
                runtime::until_stopped(stop);
    auto ended = co_await std::move(race);
    outcome = ended.index() == 2 ? LinkAttemptOutcome::Stop : LinkAttemptOutcome::Failed;
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
  auto tearing = tear_down_link(state, run, departure_reason(*state, run.name, outcome));
  co_await std::move(tearing);
  cleanup.settled();
  if (ready) {
    // How the link ended, for the listing: stopped here, or lost.
    auto table = co_await runtime->table->lock();
    table->failure_kinds[lower_ascii_text(run.name)] =
        outcome == LinkAttemptOutcome::Stop ? kLinkEndedHere : kLinkLost;
  }
  // Written once the link's servers and users are gone here.
  if (ready)
    observability::write_event_line("BRELLIX_SERVER_LINK_ENDED host=" + run.name +
                                    (outcome == LinkAttemptOutcome::Stop ? " reason=stop" : " reason=lost"));
  co_return outcome;
}

// Registers the session of a login that passed: the reservation must still
// be this attempt's; then the text flag, the dialect and the LoggedIn state.
runtime::Awaitable<std::optional<LinkOutboundReceiver>> register_link(std::shared_ptr<State> state, LinkRun run,
                                                                      bool inbound) {
  auto runtime = state->runtime;
  std::optional<LinkOutboundReceiver> receiver;
  auto table = co_await runtime->table->lock();
  auto reservation = table->reservations.find(run.name);
  if (reservation != table->reservations.end() && reservation->second.generation == run.generation &&
      reservation->second.inbound == inbound) {
    receiver = register_link_session(*table, run.name, run.generation);
  }
  if (receiver) {
    bool marked = set_link_text_flag(*table, run.name, run.generation, 0) &&
                  set_link_dialect(*table, run.name, run.generation, run.dialect);
    if (marked) {
      auto preparing = prepare_link_session(*table, run.name, run.generation);
      auto prepared = co_await std::move(preparing);
      marked = prepared && mark_session_logged_in(*table, std::move(*prepared));
    }
    if (!marked) {
      (void)retire_unsynchronized_session(*table, run.name, run.generation);
      receiver.reset();
    }
  } else {
    release_reservation(*table, run.name, run.generation);
  }
  co_return receiver;
}

}  // namespace detail

namespace {

// The delink notice to a directly linked server about to be withdrawn: an
// 8027 with the empty actor over its own link, as a request, so the wait
// ends once the writer has handled it (or the session changed, or after a
// second). A link under 60 seconds old, or one with a request in flight,
// is not told; the withdrawal goes on all the same.
runtime::Awaitable<void> send_delink_notice(std::shared_ptr<State> state, std::string name) {
  auto runtime = state->runtime;
  if (!runtime->local_identity) co_return;
  std::optional<LinkRequestWait> wait;
  {
    auto directory = co_await runtime->directory->lock();
    auto link = directory->links.find(name);
    if (link == directory->links.end()) co_return;
    const auto route = link->second.entry.route_id;
    const auto generation = link->second.generation;
    auto table = co_await runtime->table->lock();
    auto requested = request_over_route(*table, route, generation, runtime->own_route,
                                        protocol::Message{8027, protocol::SharedBytes::copy_of("")});
    if (auto* waiting = std::get_if<LinkRequestWait>(&requested)) wait.emplace(std::move(*waiting));
  }
  if (!wait) co_return;
  auto receiving = runtime::with_timeout(state->clock(), std::chrono::seconds(1), wait->reply.receive());
  (void)co_await std::move(receiving);
}

// Ends every link and runner once the shutdown signal comes.
runtime::Awaitable<void> watch_shutdown(std::weak_ptr<State> weak, runtime::WatchReceiver<bool> stop) {
  auto waiting = runtime::until_stopped(std::move(stop));
  co_await std::move(waiting);
  if (auto state = weak.lock()) {
    state->runtime->stopping->store(true);
    state->quit.send(true);
    std::lock_guard lock(state->mutex);
    for (auto& [key, runner] : state->runners) runner.stop.send(true);
    for (auto& [name, stop] : state->inbound_stops) stop.send(true);
  }
}

std::optional<LinkRuntimeConfig> load_config(const LinkedServerRepository& repository) {
  auto loaded = load_link_runtime_config(repository);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

std::shared_ptr<LinkRuntime> make_link_runtime(const LinkSupervisionInputs& inputs) {
  const auto random = inputs.random ? inputs.random : std::function<std::uint16_t()>(system_random);
  const std::int32_t handle = link_handle_of(random());
  auto table = std::make_shared<LinkTableCell>(*inputs.clock, inputs.max_payload);
  table->blocking_lock()->notices = inputs.notices;
  table->blocking_lock()->request_quiet_time = inputs.request_quiet_time;
  auto runtime = std::make_shared<LinkRuntime>(handle, table);
  runtime->blocking_pool = inputs.pool;
  runtime->repository = inputs.repository;
  return runtime;
}

std::shared_ptr<LinkSupervisor> LinkSupervisor::running(const LinkRuntime& runtime) {
  auto state = std::static_pointer_cast<State>(runtime.state.lock());
  if (!state) return nullptr;
  return std::make_shared<LinkSupervisor>(std::move(state));
}

std::shared_ptr<LinkSupervisor> LinkSupervisor::start(LinkSupervisionInputs inputs,
                                                      const asio::any_io_executor& executor) {
  auto state = std::make_shared<State>(std::move(inputs));
  state->executor = executor;
  state->tasks = std::make_unique<runtime::TaskSet>(executor);
  state->runtime = state->inputs.runtime ? state->inputs.runtime : make_link_runtime(state->inputs);
  state->inputs.runtime.reset();  // the state holds it once
  auto& runtime = *state->runtime;
  const std::int32_t handle = runtime.own_route;
  if (state->inputs.handler_factory) runtime.handler = state->inputs.handler_factory(state->runtime);
  runtime.reply_router = state->inputs.reply_router;
  runtime.state = state;
  {
    std::weak_ptr<State> weak_state = state;
    runtime.coordinator = [weak_state](LinkCleanupReceiver receiver, std::weak_ptr<LinkRuntime> weak_runtime) {
      return run_cleanup_coordinator(weak_state, std::move(receiver), std::move(weak_runtime));
    };
  }
  runtime.host = make_local_link_host(
      LocalLinkHostInputs{state->inputs.registry, state->inputs.remote_users, state->inputs.database,
                          state->inputs.repository.publisher, state->inputs.max_sessions, state->inputs.max_payload,
                          handle, {}, state->inputs.user_notices, state->inputs.channels,
                          state->inputs.command_runtime, state->inputs.channel_store,
                          state->inputs.channel_store_lock},
      persistence::LinkedUserHashing{state->inputs.pool, account_hashing_width(runtime::available_processors())});

  // The stored rows, the identity and the endpoint; without any of them
  // the runtime stays degraded: no identity, every link turned away.
  auto config = load_config(state->inputs.repository);
  std::optional<LinkIdentity> identity;
  std::optional<LocalLinkEndpoint> endpoint;
  if (!config) {
    observability::write_event_line("BRELLIX_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable");
  } else {
    identity = new_link_identity(kLinkVersionText, kLinkNetworkBuild, handle,
                                 new_shared_name(state->inputs.console_name), "");
    if (!identity) {
      observability::write_event_line("BRELLIX_SERVER_LINKS_DEGRADED error_id=local-link-identity-unavailable");
    } else if (!state->inputs.ports.empty()) {
      endpoint = validate_endpoint(state->inputs.server_name, state->inputs.ports.front());
    }
  }
  if (config && identity && endpoint) {
    state->degraded = false;
    runtime.local_identity = std::move(identity);
    runtime.local_endpoint = std::move(endpoint);
    runtime.passwords = make_link_password_source(state->inputs.repository);
  }
  state->service = std::make_shared<LinkService>(state->runtime);
  state->acceptor = detail::make_supervised_link_acceptor(state);
  std::weak_ptr<State> weak = state;
  runtime.start_outbound_link = [weak](OutboundLinkStart start) {
    auto alive = weak.lock();
    if (!alive) return;
    alive->spawn([](std::shared_ptr<State> state, OutboundLinkStart start) -> runtime::Awaitable<void> {
      spawn_link_cleanup_task(state->runtime, state->executor);
      AttemptCleanup cleanup(*state->runtime, start.target.hostname, start.generation, false);
      auto attempt = run_outbound_attempt(state, std::move(start.target), std::move(start.password), start.generation,
                                          state->quit.subscribe());
      (void)co_await std::move(attempt);
      cleanup.settled();
    }(alive, std::move(start)));
  };
  if (state->inputs.stop) state->spawn(watch_shutdown(state, *state->inputs.stop));
  if (!state->degraded) {
    for (auto& target : config->targets) start_runner(state, target);
  }
  return std::make_shared<LinkSupervisor>(state);
}

std::shared_ptr<LinkRuntime> LinkSupervisor::runtime() const { return state_->runtime; }
std::shared_ptr<registry::RemoteUserTable> LinkSupervisor::remote_users() const {
  return state_->inputs.remote_users;
}
std::vector<LinkTarget> LinkSupervisor::link_targets() const {
  std::vector<LinkTarget> targets;
  std::lock_guard lock(state_->mutex);
  for (const auto& [key, runner] : state_->runners) targets.push_back(runner.target);
  return targets;
}
std::shared_ptr<listener::LinkAcceptor> LinkSupervisor::acceptor() const { return state_->acceptor; }
std::shared_ptr<LinkService> LinkSupervisor::service() const { return state_->service; }

runtime::Awaitable<bool> LinkSupervisor::apply_link_settings() {
  auto state = state_;
  auto job = [repository = state->inputs.repository] { return load_config(repository); };
  auto loaded = co_await runtime::run_blocking(*state->inputs.pool, std::move(job));
  if (!loaded || !*loaded) co_return false;
  if (state->degraded) co_return true;
  state->runtime->passwords = make_link_password_source(state->inputs.repository);
  std::map<std::string, LinkTarget> wanted;
  for (auto& target : (*loaded)->targets) wanted.emplace(target.key, target);
  std::vector<LinkTarget> started;
  std::vector<std::string> withdrawn;
  std::vector<runtime::WatchSender<bool>> stops;
  {
    std::lock_guard lock(state->mutex);
    for (auto it = state->runners.begin(); it != state->runners.end();) {
      auto found = wanted.find(it->first);
      if (found == wanted.end() || !(found->second == it->second.target)) {
        stops.push_back(std::move(it->second.stop));
        withdrawn.push_back(it->second.target.hostname);
        it = state->runners.erase(it);
      } else {
        wanted.erase(found);
        ++it;
      }
    }
    for (auto& [key, target] : wanted) started.push_back(target);
  }
  // The withdrawn servers are told first (8027, no actor), then their
  // links end, inbound or outbound.
  for (const auto& name : withdrawn) {
    auto telling = send_delink_notice(state, name);
    co_await std::move(telling);
  }
  {
    // Withdrawn by the administration: announced under its actor name.
    std::lock_guard lock(state->mutex);
    for (const auto& name : withdrawn)
      state->withdrawals.insert_or_assign(lower(name), DepartureReason{DepartureKind::LocalWithdraw});
    for (auto& stop : stops) stop.send(true);
    for (const auto& name : withdrawn)
      if (auto inbound = state->inbound_stops.find(name); inbound != state->inbound_stops.end())
        inbound->second.send(true);
  }
  // A withdrawn name is no longer an outbound target: inbound links of it
  // are refused from now on.
  {
    auto table = co_await state->runtime->table->lock();
    for (const auto& name : withdrawn) table->topology.direct_links.erase(name);
  }
  for (auto& target : started) start_runner(state, std::move(target));
  co_return true;
}

runtime::Awaitable<ConnectResult> LinkSupervisor::connect(std::string target) {
  auto connecting = state_->service->connect_linked_server(std::move(target));
  co_return co_await std::move(connecting);
}

runtime::Awaitable<std::vector<LinkServerEntry>> LinkSupervisor::list_link_servers() {
  auto state = state_;
  auto listing = state->service->list_network_servers();
  auto servers = co_await std::move(listing);
  std::set<std::string> refused;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& [key, runner] : state->runners)
      if (!runner.target.redirect_target) refused.insert(lower(runner.target.hostname));
  }
  std::vector<LinkServerEntry> entries;
  entries.reserve(servers.size());
  for (auto& server : servers) {
    LinkServerEntry entry;
    if (state->inputs.remote_users)
      entry.figures = state->inputs.remote_users->lookup_link_figures(static_cast<std::uint32_t>(server.route_id));
    entry.redirect_allowed = !refused.contains(lower(server.hostname));
    entry.server = std::move(server);
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

UserSyncSenders LinkSupervisor::start_user_sync_tasks(UserSyncContext context) {
  auto state = state_;
  context.runtime = state->runtime;
  context.stop = state->quit.subscribe();
  std::lock_guard lock(state->mutex);
  if (!state->tasks || state->stopping) {
    // Stopped already: queues whose items nobody takes.
    auto [consent, consent_items] = runtime::make_unbounded_queue<std::string>();
    auto [points, point_items] = runtime::make_unbounded_queue<std::string>();
    auto [registered, registered_items] = runtime::make_unbounded_queue<RegisteredSyncRequest>();
    return UserSyncSenders{std::move(consent), std::move(points), std::move(registered)};
  }
  return start_link_user_sync_tasks(std::move(context), *state->tasks);
}

bool LinkSupervisor::end_link(std::string_view hostname, std::string actor) {
  const auto same = [hostname](std::string_view other) {
    return other.size() == hostname.size() &&
           std::equal(other.begin(), other.end(), hostname.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  bool ended = false;
  std::lock_guard lock(state_->mutex);
  const auto withdraw = [&](std::string_view name) {
    state_->withdrawals.insert_or_assign(lower(name), DepartureReason{DepartureKind::LocalWithdraw, actor});
  };
  for (auto it = state_->runners.begin(); it != state_->runners.end();) {
    if (same(it->second.target.hostname)) {
      withdraw(it->second.target.hostname);
      it->second.stop.send(true);
      it = state_->runners.erase(it);
      ended = true;
    } else {
      ++it;
    }
  }
  for (auto& [name, stop] : state_->inbound_stops) {
    if (same(name)) {
      withdraw(name);
      stop.send(true);
      ended = true;
    }
  }
  return ended;
}

runtime::Awaitable<bool> LinkSupervisor::stop(std::chrono::milliseconds limit) {
  auto state = state_;
  state->runtime->stopping->store(true);
  state->quit.send(true);
  std::unique_ptr<runtime::TaskSet> tasks;
  {
    std::lock_guard lock(state->mutex);
    state->stopping = true;
    for (auto& [key, runner] : state->runners) runner.stop.send(true);
    for (auto& [name, stop] : state->inbound_stops) stop.send(true);
    tasks = std::move(state->tasks);
  }
  bool joined = true;
  if (tasks) {
    auto join = runtime::with_timeout(state->clock(), limit, tasks->join());
    auto ended = co_await std::move(join);
    joined = ended.has_value();
  }
  co_return joined;
}

}  // namespace brellix::links

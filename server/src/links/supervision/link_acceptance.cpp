// The acceptor of inbound server links: a login a listener has classified as
// a server's is checked against the configured rows, challenged, registered
// and run as a link of the supervisor's, with the refusals that end before a
// proof counted in one event line a minute.
#include "links/supervision/link_supervision_state.h"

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
using detail::run_registered_link;
using detail::State;
using detail::system_random;

namespace {

// The peer's address as text, an IPv4-mapped IPv6 address as IPv4.
std::string peer_address_text(const Socket& socket) {
  boost::system::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

// Counts an inbound login that ends before its proof among the refused, in
// at most one event line a minute.
class RefusalCount {
 public:
  explicit RefusalCount(State& state) : state_(state) {}
  RefusalCount(const RefusalCount&) = delete;
  RefusalCount& operator=(const RefusalCount&) = delete;
  void proven() { proven_ = true; }
  ~RefusalCount() {
    if (proven_) return;
    const auto now = state_.clock().now();
    std::optional<std::uint64_t> report;
    {
      auto& refused = state_.refused_logins;
      std::lock_guard lock(refused.mutex);
      ++refused.unlogged;
      if (!refused.logged_at || now - *refused.logged_at >= std::chrono::minutes(1)) {
        refused.logged_at = now;
        report = std::exchange(refused.unlogged, 0);
      }
    }
    if (report) observability::write_event_line("BRELLIX_SERVER_LINK_LOGINS_UNPROVEN refused={}", *report);
  }

 private:
  State& state_;
  bool proven_ = false;
};

class SupervisedLinkAcceptor final : public listener::LinkAcceptor {
 public:
  explicit SupervisedLinkAcceptor(std::weak_ptr<State> state) : state_(std::move(state)) {}

  runtime::Awaitable<void> accept_inbound_link(Socket socket, LinkLogin login, Framing framing,
                                               std::function<void()> proven) override {
    auto state = state_.lock();
    if (!state) co_return;
    // The acceptance, the link included, gives way to the stop signal.
    using namespace asio::experimental::awaitable_operators;
    auto accepting = accept(state, std::move(socket), std::move(login), framing == Framing::BigEndian, std::move(proven)) ||
                     runtime::until_stopped(state->quit.subscribe());
    (void)co_await std::move(accepting);
  }

 private:
  static runtime::Awaitable<void> accept(std::shared_ptr<State> state, Socket socket, LinkLogin login,
                                         bool big_endian, std::function<void()> on_proven) {
    auto runtime = state->runtime;
    if (state->quit.borrow() || !runtime->local_identity || !runtime->local_endpoint) co_return;
    spawn_link_cleanup_task(runtime, state->executor);
    const std::string ip = peer_address_text(socket);
    const auto build = parse_network_build(login.network_build);
    if (!build) {
      state->notify(event_of(LinkEventKind::BadVersion, login.host_name, {}, ip, login.network_build, 0));
      observability::write_event_line("BRELLIX_SERVER_LINK_REJECTED error_id=unsupported-network-build host=" +
                                      login.host_name + " port=" + std::to_string(login.port) + " network_build=" +
                                      detail::replace_control_characters(login.network_build));
      co_return;
    }
    // The dialect's line is written once the peer has proved who it is;
    // until then a refusal is only counted.
    const LinkDialect dialect = link_dialect_for(*build, login.version_text);
    RefusalCount refusal(*state);
    if (login.route_id == runtime->own_route) {
      state->notify(event_of(LinkEventKind::InvalidHandle, login.host_name, {}, ip, {}, 0));
      co_return;
    }
    auto target = listed_target(*state, login);
    if (!target) {
      // The runners hold the enabled rows only; a peer whose row is stored
      // but disabled is in the list, and is refused as a disabled link.
      auto finding = stored_endpoint(state, login);
      const auto stored = co_await std::move(finding);
      if (!stored) {
        state->notify(event_of(LinkEventKind::NotListed, login.host_name, {}, ip, {}, 0));
        co_return;
      }
      auto limiting = within_direct_link_limit(state, login.host_name, ip, stored->hostname);
      if (!co_await std::move(limiting)) co_return;
      auto table = co_await runtime->table->lock();
      record_link_event(*table, event_of(LinkEventKind::Disabled, login.host_name, {}, ip, {}, 0));
      co_return;
    }
    auto limiting = within_direct_link_limit(state, login.host_name, ip, target->hostname);
    const bool within_limit = co_await std::move(limiting);
    if (!within_limit) co_return;
    const std::uint64_t generation = state->next_generation();
    // Whether the peer would be let in is asked first, so that a peer
    // refused anyway is not challenged; the name is taken only once the peer
    // has proved who it is, so that one that never answers, or answers
    // wrong, keeps nobody out.
    bool admissible = false;
    {
      const bool wanted = state->is_outbound_target(*target);
      auto table = co_await runtime->table->lock();
      admissible = inbound_link_admissible(*table, target->hostname, login.route_id, login.route_ids,
                                           runtime->own_route, login.server_names);
      if (!admissible && !wanted)
        record_link_event(*table, event_of(LinkEventKind::Disabled, login.host_name, {}, ip, {}, 0));
    }
    if (!admissible) co_return;
    // Claims of one name beyond the few under way end here, before any
    // challenge is drawn or any wait taken.
    auto turn = state->proof_throttle.take_turn(target->hostname, state->clock().now());
    if (!turn) co_return;
    bool proven = false;
    if (target->auth_mode == AuthMode::Password) {
      auto proving = prove_link_password(state, socket, login.host_name, ip, *target, big_endian);
      proven = co_await std::move(proving);
    } else {
      auto resolving = resolves_to_peer(state, login.host_name, ip);
      proven = co_await std::move(resolving);
    }
    turn.reset();
    if (!proven) co_return;
    refusal.proven();
    observability::write_event_line(
        link_dialect_line("inbound", login.host_name, login.port, *build, dialect, login.version_text));
    on_proven();
    // The admission proper, now that the peer has proved itself: the state
    // may have changed while it answered (the real link came up, say).
    bool admitted = false;
    {
      const bool wanted = state->is_outbound_target(*target);
      auto table = co_await runtime->table->lock();
      admitted = register_inbound_reservation(*table, target->hostname, generation, login.route_id, login.route_ids,
                                              runtime->own_route, login.server_names);
      if (!admitted && !wanted)
        record_link_event(*table, event_of(LinkEventKind::Disabled, login.host_name, {}, ip, {}, 0));
    }
    if (!admitted) co_return;
    // The paths below clean up after themselves; a cancelled one leaves the
    // reservation to the coordinator.
    AttemptCleanup cleanup(*runtime, target->hostname, generation, false);
    LinkRun run = inbound_run_of(login, *target, generation, dialect, big_endian, runtime->own_route);
    auto registering = register_link(state, run, true);
    auto queue = co_await std::move(registering);
    if (!queue) co_return;
    auto sending = send_link_accept(state, socket, login.network_build, run.compress, big_endian);
    const bool sent = co_await std::move(sending);
    if (!sent) {
      auto table = co_await runtime->table->lock();
      (void)retire_unsynchronized_session(*table, run.name, run.generation);
      co_return;
    }
    // Ended by the shutdown or by the withdrawal of its row.
    auto [stop_sender, stop] = runtime::make_watch(state->quit.borrow());
    {
      std::lock_guard lock(state->mutex);
      state->inbound_stops.insert_or_assign(run.name, stop_sender);
    }
    auto running = run_registered_link(state, socket, run, std::move(*queue), std::move(stop));
    (void)co_await std::move(running);
    cleanup.settled();
    {
      std::lock_guard lock(state->mutex);
      state->inbound_stops.erase(run.name);
    }
  }

  // The enabled linked server of this side that the login names, if any.
  // The stored row of the login's endpoint, disabled or not, read on the
  // blocking pool; none without a store or when the read fails.
  static runtime::Awaitable<std::optional<LinkEndpoint>> stored_endpoint(std::shared_ptr<State> state,
                                                                         LinkLogin login) {
    if (!state->inputs.pool) co_return std::nullopt;
    auto find = [repository = state->inputs.repository, host = login.host_name, port = login.port] {
      return find_link_target(repository, host, port);
    };
    auto found = co_await runtime::run_blocking(*state->inputs.pool, std::move(find));
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
  }

  static std::optional<LinkTarget> listed_target(State& state, const LinkLogin& login) {
    std::optional<LinkTarget> target;
    std::lock_guard lock(state.mutex);
    for (const auto& [key, runner] : state.runners)
      if (lower(runner.target.hostname) == lower(login.host_name) && runner.target.port == login.port)
        target = runner.target;
    return target;
  }

  // False, with the failure recorded, when the servers reached over the
  // other links already fill the stored maximum of direct links; an
  // unreadable setting lets the link in.
  static runtime::Awaitable<bool> within_direct_link_limit(std::shared_ptr<State> state, std::string peer_host,
                                                           std::string ip, std::string link_name) {
    auto runtime = state->runtime;
    auto settings_job = [repository = state->inputs.repository] { return load_link_settings(repository); };
    auto settings = co_await runtime::run_blocking(*state->inputs.pool, std::move(settings_job));
    if (!settings || !*settings) {
      observability::write_event_line("BRELLIX_SERVER_LINK_DEGRADED error_id=max-direct-links-unavailable");
    } else if (auto limit = (*settings)->max_direct_links) {
      std::size_t count = 0;
      auto directory = co_await runtime->directory->lock();
      for (const auto& [name, link] : directory->links) {
        if (name != link_name) ++count;
        count += link.behind.size();
      }
      if (count >= *limit) {
        auto recording = record_failure(runtime, event_of(LinkEventKind::MaxServers, peer_host, {}, ip, {}, *limit));
        co_await std::move(recording);
        observability::write_event_line("BRELLIX_SERVER_LINK_REJECTED error_id=max-direct-links");
        co_return false;
      }
    }
    co_return true;
  }

  // The password challenge (8005) and the peer's answer. Held back while
  // wrong answers from this address or for this name are recent; never
  // longer than the throttle's longest wait in all.
  // kept alive by: accept, which owns the socket and awaits this call
  static runtime::Awaitable<bool> prove_link_password(std::shared_ptr<State> state, Socket& socket,
                                                      std::string peer_host, std::string ip, LinkTarget target,
                                                      bool big_endian) {
    auto runtime = state->runtime;
    const auto max_payload = state->inputs.max_payload;
    const auto started = state->clock().now();
    for (;;) {
      const auto now = state->clock().now();
      auto wait = state->proof_throttle.delay(ip, target.hostname, now);
      if (wait <= std::chrono::nanoseconds::zero() || now - started >= state->proof_throttle_longest) break;
      auto sleeping = runtime::sleep_for(state->clock(), std::min<std::chrono::nanoseconds>(
                                                             wait, state->proof_throttle_longest - (now - started)));
      co_await std::move(sleeping);
    }
    auto password = runtime->passwords->remote_link_password(target.hostname, target.port);
    std::uint16_t drawn = state->inputs.random ? state->inputs.random() : system_random();
    if (drawn == 65535) drawn = 0;
    const auto challenge_message = encode_link_challenge(drawn);
    const std::string challenge(challenge_message->payload.view());
    bool proven = false;
    bool answered = false;
    bool challenged = false;
    if (password) {
      auto writing = runtime::with_timeout(
          state->clock(), state->handshake(),
          write_link_bytes(socket, link_frame_bytes(8005, challenge_message->payload.view(), big_endian)));
      auto written = co_await std::move(writing);
      if (written && *written) {
        challenged = true;
        const auto deadline = state->clock().now() + state->handshake();
        auto reading = listener::read_link_session_frame(socket, big_endian, max_payload, state->clock(), deadline);
        auto frame = co_await std::move(reading);
        if (frame.outcome == listener::LinkSessionRead::Frame) {
          answered = true;
          proven = check_link_challenge_response(challenge, password->view(), frame.message);
        }
      }
      password->wipe();
    }
    if (!proven) {
      if (answered) {
        auto recording = record_failure(runtime, event_of(LinkEventKind::InvalidPassword, peer_host, {}, {}, {}, 0));
        co_await std::move(recording);
      }
      // A challenge left unanswered costs the name and the address as much
      // as a wrong answer: drawing challenges until a known one comes round
      // is as slow as guessing.
      if (challenged) {
        if (auto line = state->proof_throttle.record_failure(ip, target.hostname, state->clock().now()))
          observability::write_event_line(*line);
      }
      co_return false;
    }
    state->proof_throttle.record_success(ip, target.hostname);
    co_return true;
  }

  // Without a password the peer's address must be one its host name
  // resolves to. A resolver that never answers counts as no match once the
  // handshake time-out has passed.
  static runtime::Awaitable<bool> resolves_to_peer(std::shared_ptr<State> state, std::string peer_host,
                                                   std::string ip) {
    auto resolving = runtime::with_timeout(state->clock(), state->handshake(), resolve_host(peer_host));
    auto resolved = co_await std::move(resolving);
    std::vector<std::string> addresses;
    if (resolved) addresses = std::move(*resolved);
    if (std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      observability::write_event_line("BRELLIX_SERVER_LINK_REJECTED error_id=resolve-mismatch");
      auto recording = record_failure(state->runtime, event_of(LinkEventKind::InvalidIp, peer_host, {}, ip, {}, 0));
      co_await std::move(recording);
      co_return false;
    }
    co_return true;
  }

  // The accepted link as it is registered and run.
  static LinkRun inbound_run_of(const LinkLogin& login, const LinkTarget& target, std::uint64_t generation,
                                LinkDialect dialect, bool big_endian, std::int32_t own_route) {
    LinkRun run;
    run.name = target.hostname;
    run.generation = generation;
    run.peer_route = login.route_id;
    run.dialect = dialect;
    run.big_endian = big_endian;
    run.inbound = true;
    run.compress = target.compression_mode == CompressionMode::Max;
    run.entry.hostname = lower(login.host_name);
    run.entry.port = login.port;
    run.entry.first_text = login.version_text;
    run.entry.route_id = login.route_id;
    run.entry.parent_route_id = own_route;
    run.announced_name = login.server_name;
    run.login_host = login.host_name;
    return run;
  }

  // The accept (8001) within the handshake time-out; false when it could
  // not be built or written.
  // kept alive by: accept, which owns the socket and awaits this call
  static runtime::Awaitable<bool> send_link_accept(std::shared_ptr<State> state, Socket& socket,
                                                   std::string network_build, bool compress, bool big_endian) {
    auto runtime = state->runtime;
    const auto max_payload = state->inputs.max_payload;
    auto accept = encode_link_accept(*runtime->local_identity, LinkTextMode::Cp932, network_build);
    std::optional<std::string> accept_bytes;
    if (accept && accept->payload.size() <= max_payload) {
      auto frame = link_frame_bytes(8001, accept->payload.view(), big_endian);
      // On a compressed link the accept already travels in a container,
      // like every frame after it.
      if (compress && big_endian) {
        if (auto container = compress_link_frames(frame, max_payload)) accept_bytes.emplace(container->view());
      } else {
        accept_bytes = std::move(frame);
      }
    }
    bool sent = false;
    if (accept_bytes) {
      auto writing = runtime::with_timeout(state->clock(), state->handshake(),
                                           write_link_bytes(socket, std::move(*accept_bytes)));
      auto written = co_await std::move(writing);
      sent = written && *written;
    }
    co_return sent;
  }

  std::weak_ptr<State> state_;
};

}  // namespace

namespace detail {

std::shared_ptr<listener::LinkAcceptor> make_supervised_link_acceptor(std::weak_ptr<State> state) {
  return std::make_shared<SupervisedLinkAcceptor>(std::move(state));
}

}  // namespace detail
}  // namespace brellix::links

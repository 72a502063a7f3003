// The dialled side of the server links: each enabled linked server's
// reconnect runner reserves the name, dials, logs in with 8000, answers the
// challenge and runs the link, then waits its interval and tries again.
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "links/codec/link_container.h"
#include "links/codec/link_fields.h"
#include "links/codec/link_frames.h"
#include "links/codec/link_login.h"
#include "links/codec/transport_utilities.h"
#include "links/link_session.h"
#include "links/link_session_loop.h"
#include "links/link_traffic.h"
#include "links/store/link_settings.h"
#include "links/supervision/link_keepalive.h"
#include "links/supervision/link_supervision_state.h"
#include "links/supervision/link_writer.h"
#include "listener/frame_reader.h"
#include "observability/event_line.h"
#include "runtime/stop_wait.h"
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
using detail::State;

namespace {

struct OutboundLogin {
  enum class Kind : std::uint8_t { Accepted, RefusedBeforeChallenge, NoReply, Finished } kind = Kind::NoReply;
  LinkAccept accept;
  std::string reason;
  LinkAttemptOutcome outcome = LinkAttemptOutcome::Failed;
};

// kept alive by: the attempt, which owns the socket and awaits this call
runtime::Awaitable<std::optional<std::string>> connect_socket(Socket& socket, std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  boost::system::error_code error;
  auto resolving = resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, error));
  auto results = co_await std::move(resolving);
  if (error) co_return error.message();
  auto connecting = asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, error));
  co_await std::move(connecting);
  if (error) co_return error.message();
  co_return std::nullopt;
}

// Connects, logs in with 8000 (after the 920 switch to big-endian headers),
// answers the challenge, and waits for the accept or a refusal.
// kept alive by: the attempt, which owns the socket and awaits this call
runtime::Awaitable<OutboundLogin> run_outbound_login(std::shared_ptr<State> state, Socket& socket, LinkTarget target,
                                                     WipedBytes password, bool build_19, bool first_try,
                                                     runtime::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  OutboundLogin login;
  login.kind = OutboundLogin::Kind::Finished;
  auto runtime = state->runtime;
  const auto max_payload = state->inputs.max_payload;
  const std::string connect_host = target.lan_override_ip.value_or(target.hostname);
  auto connecting =
      runtime::with_timeout(state->clock(), state->handshake(), connect_socket(socket, connect_host, target.port));
  auto race = std::move(connecting) || runtime::until_stopped(stop);
  auto connected = co_await std::move(race);
  std::optional<std::string> failure;
  if (connected.index() == 1) {
    login.outcome = LinkAttemptOutcome::Stop;
    co_return login;
  }
  {
    auto& result = std::get<0>(connected);
    failure = result ? *result : std::optional<std::string>("timed out");
  }
  if (failure) {
    auto recording =
        record_failure(runtime, event_of(LinkEventKind::ConnectFailed, target.hostname, *failure, {}, {}, 0));
    co_await std::move(recording);
    co_return login;
  }
  apply_link_keepalive(socket, state->inputs.keepalive);

  std::vector<std::int32_t> routes;
  {
    auto table = co_await runtime->table->lock();
    for (const auto& [route, name] : table->topology.routes) routes.push_back(route);
  }
  const auto& endpoint = *runtime->local_endpoint;
  auto login_message = encode_link_login(endpoint.host, endpoint.port, *runtime->local_identity, routes, build_19);
  if (!login_message) co_return login;
  std::string bytes = link_frame_bytes(920, "00", true);
  bytes += link_frame_bytes(8000, login_message->payload.view(), true);
  auto writing = runtime::with_timeout(state->clock(), state->handshake(), write_link_bytes(socket, std::move(bytes)));
  auto written = co_await std::move(writing);
  if (!written || !*written) co_return login;
  if (first_try) state->notify(event_of(LinkEventKind::Outbound, target.hostname, {}, {}, {}, 0));

  bool answered = false;
  for (;;) {
    const auto deadline = state->clock().now() + state->handshake();
    auto reading = listener::read_link_session_frame(socket, true, max_payload, state->clock(), deadline);
    auto frame = co_await std::move(reading);
    if (frame.outcome != listener::LinkSessionRead::Frame) {
      login.kind = OutboundLogin::Kind::NoReply;
      co_return login;
    }
    protocol::Message message = std::move(frame.message);
    if (message.message_type == 8016) {
      auto inner = unpack_link_container(message.payload.view(), max_payload);
      if (!inner || inner->size() != 1) co_return login;
      message = std::move(inner->front());
    }
    if (message.message_type == 8005) {
      auto challenge = read_link_challenge(message);
      if (!challenge) co_return login;
      answered = true;
      auto proof = compute_link_challenge_response(*challenge, password.view());
      std::string reply = link_frame_bytes(8006, proof, true);
      auto sending = runtime::with_timeout(state->clock(), state->handshake(), write_link_bytes(socket, std::move(reply)));
      auto sent = co_await std::move(sending);
      if (!sent || !*sent) co_return login;
    } else if (message.message_type == 0) {
      auto decoded = decode_link_field(LinkTextMode::Cp932, message.payload.view());
      std::string reason = detail::replace_control_characters(decoded.value_or(std::string(message.payload.view())));
      observability::write_event_line("BRELLIX_SERVER_LINK_REFUSED host=" + lower(target.hostname) +
                                      " port=" + std::to_string(target.port) +
                                      " network_build=" + (build_19 ? "19" : "18") + " reason=" + reason);
      if (answered) {
        auto recording = record_failure(runtime, event_of(LinkEventKind::Refused, target.hostname, reason, {}, {}, 0));
        co_await std::move(recording);
        co_return login;
      }
      login.kind = OutboundLogin::Kind::RefusedBeforeChallenge;
      login.reason = std::move(reason);
      co_return login;
    } else if (message.message_type == 8001) {
      auto accept = decode_link_accept(message, LinkTextMode::Cp932);
      if (!accept) co_return login;
      state->notify(event_of(LinkEventKind::LoggingIn, target.hostname, {}, {}, {}, 0));
      login.kind = OutboundLogin::Kind::Accepted;
      login.accept = std::move(*accept);
      co_return login;
    } else {
      co_return login;
    }
  }
}

}  // namespace

runtime::Awaitable<LinkAttemptOutcome> detail::run_outbound_attempt(std::shared_ptr<State> state, LinkTarget target,
                                                            WipedBytes password, std::uint64_t generation,
                                                            runtime::WatchReceiver<bool> stop) {
  auto runtime = state->runtime;
  LinkAttemptOutcome outcome = LinkAttemptOutcome::Failed;
  if (!runtime->local_identity || !runtime->local_endpoint) {
    auto table = co_await runtime->table->lock();
    release_reservation(*table, target.hostname, generation);
    co_return LinkAttemptOutcome::Ended;
  }
  auto executor = co_await asio::this_coro::executor;
  bool build_19 = runtime->local_identity->network_build != "18";
  bool first_try = true;
  std::optional<Socket> socket;
  OutboundLogin login;
  for (;;) {
    socket.emplace(executor);
    // The whole login gives way to the stop signal, not only the connect.
    using namespace asio::experimental::awaitable_operators;
    auto logging_in = run_outbound_login(state, *socket, target, password, build_19, first_try, stop) ||
                      runtime::until_stopped(stop);
    auto raced = co_await std::move(logging_in);
    if (raced.index() == 0) {
      login = std::move(std::get<0>(raced));
    } else {
      login = OutboundLogin{};
      login.kind = OutboundLogin::Kind::Finished;
      login.outcome = LinkAttemptOutcome::Stop;
    }
    if (login.kind == OutboundLogin::Kind::RefusedBeforeChallenge && build_19) {
      observability::write_event_line("BRELLIX_SERVER_LINK_BUILD_FALLBACK host=" + lower(target.hostname) +
                                      " port=" + std::to_string(target.port) + " from=19 to=18");
      build_19 = false;
      first_try = false;
      continue;
    }
    break;
  }
  password.wipe();
  bool go_on = false;
  switch (login.kind) {
    case OutboundLogin::Kind::RefusedBeforeChallenge: {
      auto recording =
          record_failure(runtime, event_of(LinkEventKind::Refused, target.hostname, login.reason, {}, {}, 0));
      co_await std::move(recording);
      break;
    }
    case OutboundLogin::Kind::NoReply: {
      auto table = co_await runtime->table->lock();
      auto pending = table->reservations.find(target.hostname);
      if (pending != table->reservations.end() && pending->second.generation == generation) {
        record_link_event(*table, event_of(LinkEventKind::NoReply, target.hostname, {}, {}, {}, 0));
      } else {
        outcome = LinkAttemptOutcome::Ended;
      }
      break;
    }
    case OutboundLogin::Kind::Finished:
      outcome = login.outcome;
      break;
    case OutboundLogin::Kind::Accepted:
      go_on = true;
      break;
  }
  if (go_on && login.accept.route_id == runtime->own_route) {
    outcome = LinkAttemptOutcome::Ended;
    go_on = false;
  }
  LinkRun run;
  run.name = target.hostname;
  run.generation = generation;
  if (go_on) {
    run.peer_route = login.accept.route_id;
    run.dialect = negotiate_link_dialect("outbound", target.hostname, target.port, build_19 ? 1 : 0,
                                         login.accept.version_text);
    run.big_endian = true;
    run.inbound = false;
    run.compress = target.compression_mode == CompressionMode::Max;
    run.entry.hostname = lower(target.hostname);
    run.entry.port = target.port;
    run.entry.first_text = login.accept.version_text;
    run.entry.route_id = run.peer_route;
    run.entry.parent_route_id = runtime->own_route;
    run.announced_name = login.accept.server_name;
    auto registering = register_link(state, run, false);
    auto queue = co_await std::move(registering);
    if (!queue) {
      outcome = LinkAttemptOutcome::Ended;
    } else {
      auto running = run_registered_link(state, *socket, run, std::move(*queue), stop);
      outcome = co_await std::move(running);
    }
  } else {
    auto table = co_await runtime->table->lock();
    release_reservation(*table, target.hostname, generation);
  }
  if (socket) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  co_return outcome;
}

namespace {

// kept alive by: the watch receiver is owned by this coroutine's frame
runtime::Awaitable<bool> pause(runtime::Clock* clock, std::chrono::nanoseconds wait, runtime::WatchReceiver<bool> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto race = runtime::sleep_for(*clock, wait) || runtime::until_stopped(stop);
  auto ended = co_await std::move(race);
  co_return ended.index() == 0;
}

// One per enabled linked server: reserve, dial, run, wait, again.
runtime::Awaitable<void> run_reconnect_runner(std::shared_ptr<State> state, LinkTarget target,
                                              runtime::WatchReceiver<bool> stop) {
  auto runtime = state->runtime;
  const std::chrono::nanoseconds interval = std::max<std::chrono::seconds>(target.reconnect_interval,
                                                                            std::chrono::seconds(1));
  for (;;) {
    if (stop.borrow() || runtime->stopping->load()) co_return;
    const std::uint64_t generation = state->next_generation();
    bool reserved = false;
    {
      auto table = co_await runtime->table->lock();
      table->topology.direct_links.insert(target.hostname);
      reserved = reserve_link_name(*table, target.hostname, generation);
    }
    LinkAttemptOutcome outcome = LinkAttemptOutcome::Ended;
    if (reserved) {
      auto password = find_link_password(*runtime->passwords, target.hostname, target.port);
      if (!password) {
        auto table = co_await runtime->table->lock();
        release_reservation(*table, target.hostname, generation);
        outcome = LinkAttemptOutcome::Failed;
      } else {
        spawn_link_cleanup_task(runtime, state->executor);
        AttemptCleanup cleanup(*runtime, target.hostname, generation, false);
        auto attempt = run_outbound_attempt(state, target, std::move(*password), generation, stop);
        outcome = co_await std::move(attempt);
        cleanup.settled();
      }
    }
    if (outcome == LinkAttemptOutcome::Stop) co_return;
    if (!target.auto_reconnect && reserved) co_return;
    // After a lost or refused link the row's interval; while another link
    // holds the name, the same interval before looking again.
    auto waiting = pause(state->inputs.clock, interval, stop);
    if (!co_await std::move(waiting)) co_return;
  }
}

}  // namespace

void detail::start_runner(const std::shared_ptr<State>& state, LinkTarget target) {
  auto [sender, receiver] = runtime::make_watch(false);
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->runners.insert_or_assign(target.key, State::Runner{target, std::move(sender)});
  }
  state->spawn(run_reconnect_runner(state, std::move(target), std::move(receiver)));
}

}  // namespace brellix::links

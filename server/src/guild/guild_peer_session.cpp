// The peer session: registration with its tie-break and synchronisation,
// the reader, writer and keepalive, close commands and the stop signal, and
// the end steps, which run on every exit (cancellation included).
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "guild/guild_dispatch.h"
#include "guild/guild_channels.h"
#include "guild/guild_linked_users.h"
#include "guild/guild_session.h"
#include "guild/wire/wire_fields.h"
#include "observability/event_line.h"
#include "registry/online_users.h"
#include "runtime/select.h"
#include "runtime/timer.h"


namespace brellix::guild {

namespace asio = boost::asio;
using wire::GuildCloseReason;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kPingInterval = std::chrono::seconds(60);
constexpr auto kSilenceLimit = std::chrono::seconds(180);
constexpr auto kWriterDrainLimit = std::chrono::seconds(30);
constexpr std::size_t kReaderQueue = 64;

struct Registered {
  std::uint64_t token = 0;
  std::uint64_t generation = 0;
};

// Registers the session in the peer table and queues the start-of-session
// synchronisation; the refusal's wire code otherwise. The peer-table lock is
// held throughout, the snapshots included: every announcement finds its
// peers under the same lock, so a change made before the registration is in
// the snapshot and one made after it reaches the peer after its sync.
std::expected<Registered, std::uint8_t> register_peer_session(GuildService& service, const HandshakeOutcome& outcome,
                                                              const GuildPeerSender& handle,
                                                              std::shared_ptr<features::GuildCloseChannel> close) {
  const features::LocalGuildIdentity identity = service.read_local_guild_identity();
  auto table = service.peer_table().lock();
  if (!table) return std::unexpected(wire::close_code(GuildCloseReason::ResourceLimit));
  const auto [token, generation] = service.next_session_numbers();
  auto found = (*table)->find(outcome.peer_key);
  if (found == (*table)->end()) return std::unexpected(wire::close_code(GuildCloseReason::NotRegistered));
  features::GuildPeerEntry& entry = found->second;
  if (!entry.enabled) return std::unexpected(wire::close_code(GuildCloseReason::PeerDisabled));
  auto cluster = service.read_cluster_state();
  if (!cluster) return std::unexpected(wire::close_code(GuildCloseReason::ResourceLimit));
  if (!cluster->ineligible.empty()) return std::unexpected(wire::close_code(GuildCloseReason::ClusterIneligible));
  const std::string peer_lower = wire::ascii_lower(outcome.peer_name);
  bool same_cluster = peer_lower == wire::ascii_lower(identity.server_name);
  for (const auto& member : cluster->members) same_cluster = same_cluster || peer_lower == wire::ascii_lower(member);
  if (same_cluster) return std::unexpected(wire::close_code(GuildCloseReason::SameLinkCluster));
  if (entry.session) {
    const bool new_wins =
        wire::tiebreak_before(entry.session->initiator_key, entry.session->generation, outcome.initiator_key, generation);
    if (!new_wins) return std::unexpected(wire::close_code(GuildCloseReason::DuplicateConnection));
    if (entry.session->close) {
      entry.session->close->send(
          features::GuildCloseCommand{wire::close_code(GuildCloseReason::DuplicateConnection), "duplicate"});
    }
  }
  // Local users, then users of linked servers (not remote guild users).
  std::vector<wire::UserOnline> users;
  if (service.registry()) {
    auto online = registry::snapshot_online_users(*service.registry());
    if (online) {
      for (const auto& user : *online) {
        if (auto message = service.local_user_online(user)) users.push_back(std::move(*message));
      }
    }
  }
  for (auto& user : linked_users_for_sync(service)) users.push_back(std::move(user));
  std::vector<wire::GuildMessage> channel_snapshot = build_channel_snapshot(service, identity.server_name);
  std::vector<wire::GuildMessage> sync;
  sync.reserve(users.size() + channel_snapshot.size() + 2);
  sync.emplace_back(wire::ClusterMembers{identity.server_name, cluster->members});
  for (auto& user : users) sync.emplace_back(std::move(user));
  for (auto& message : channel_snapshot) sync.push_back(std::move(message));
  sync.emplace_back(wire::UserSyncCount{identity.server_name, static_cast<std::uint32_t>(users.size())});
  for (const auto& message : sync) {
    if (!service.try_send_to_peer(handle, message)) {
      return std::unexpected(wire::close_code(GuildCloseReason::ResourceLimit));
    }
  }
  entry.abbreviation = wire::is_valid_abbreviation(outcome.remote_abbreviation) ? outcome.remote_abbreviation : "";
  features::GuildPeerSession session{.capabilities = outcome.capabilities, .outbound = handle.outbound};
  session.queued_bytes = handle.queued_bytes;
  session.byte_limit = handle.byte_limit;
  session.direction = outcome.direction;
  session.connected_since = service.unix_now();
  session.initiator_key = outcome.initiator_key;
  session.token = token;
  session.generation = generation;
  session.requests = handle.requests;
  session.close = std::move(close);
  entry.session = std::move(session);
  entry.remote_cluster.reset();
  entry.failure_count = 0;
  entry.last_error.reset();
  entry.next_retry.reset();
  // The dial that made this session is over; an inbound session leaves an
  // outbound attempt of ours that still runs marked as running, so that the
  // connector does not start a second one before it ends.
  if (outcome.direction == features::GuildDirection::Outbound) entry.connecting = false;
  return Registered{token, generation};
}

// The presence qualifier: the announced abbreviation when it is one and
// names no other server here.
std::optional<std::string> presence_abbreviation(GuildService& service, const HandshakeOutcome& outcome) {
  if (!wire::is_valid_abbreviation(outcome.remote_abbreviation)) return std::nullopt;
  const features::LocalGuildIdentity identity = service.read_local_guild_identity();
  std::vector<std::string> taken{identity.server_name, identity.abbreviation};
  {
    auto table = service.peer_table().lock();
    if (table) {
      for (const auto& [key, entry] : **table) {
        if (key == outcome.peer_key) continue;
        taken.push_back(entry.server_name);
        taken.push_back(entry.abbreviation);
      }
    }
  }
  const std::string lower = registry::name_key(outcome.remote_abbreviation);
  for (const auto& text : taken) {
    if (!text.empty() && registry::name_key(text) == lower) return std::nullopt;
  }
  return outcome.remote_abbreviation;
}

void end_peer_session(GuildService& service, std::string_view peer_key, std::optional<std::uint64_t> token,
                      const CloseRecord& record) {
  auto table = service.peer_table().lock();
  if (!table) return;
  auto found = (*table)->find(peer_key);
  if (found == (*table)->end()) return;
  features::GuildPeerEntry& entry = found->second;
  const features::GuildCloseRecord& close = record;
  if (entry.session && token && entry.session->token == *token) {
    entry.session.reset();
    entry.remote_cluster.reset();
    entry.last_close = close;
  } else if (!entry.session) {
    entry.last_close = close;
  }
  entry.wake.notify();
}

void release_peer_session(GuildService& service, std::string_view peer_key, std::uint64_t token,
                          GuildRequestTable& requests) {
  std::vector<std::pair<std::uint32_t, GuildRequestTable::Outbound>> outbound;
  {
    auto table = requests.state.lock();
    if (!table) {
      observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=query-table-lock");
    } else {
      for (auto& [id, cancel] : (*table)->served) cancel.send(true);
      (*table)->served.clear();
      for (auto& [id, request] : (*table)->outbound) outbound.emplace_back(id, std::move(request));
      (*table)->outbound.clear();
    }
  }
  for (auto& [id, request] : outbound) {
    (void)request.sink.send(features::GuildRequestEnd{features::GuildRequest{std::string(peer_key), token, id}, 0});
  }
  auto users = service.presence().end_peer(peer_key, token);
  if (!users) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=directory-detach");
  } else {
    apply_remote_user_departures(service, *users);
  }
}

std::string capability_list(const std::vector<std::uint8_t>& codes) {
  static constexpr std::array<std::string_view, 5> kNames = {"Chat", "Im", "Browse", "Search", "Xfer"};
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ", ";
    if (codes[i] < kNames.size()) out += kNames[codes[i]];
  }
  return out + "]";
}

std::string_view direction_word(features::GuildDirection direction) {
  return direction == features::GuildDirection::Outbound ? "outbound" : "inbound";
}

using ReaderItem = std::optional<RawFrame>;  // none: the connection failed

struct Timing {
  runtime::SteadyTime start;
  std::shared_ptr<std::atomic<std::uint64_t>> last_write_millis = std::make_shared<std::atomic<std::uint64_t>>(0);
};

runtime::Awaitable<void> run_peer_writer(std::shared_ptr<Socket> socket,
                                         runtime::QueueReceiver<protocol::SharedBytes> frames,
                                         std::shared_ptr<std::atomic<std::uint64_t>> queued, runtime::Clock* clock,
                                         Timing timing) {
  for (;;) {
    auto next = co_await frames.receive();
    if (!next) break;
    auto [error, written] = co_await asio::async_write(*socket, asio::buffer(next->data(), next->size()), kTuple);
    queued->fetch_sub(next->size(), std::memory_order_acq_rel);
    if (error || written != next->size()) co_return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - timing.start);
    timing.last_write_millis->store(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_release);
  }
  boost::system::error_code ignored;
  socket->shutdown(Socket::shutdown_send, ignored);
}

runtime::Awaitable<void> run_peer_reader(std::shared_ptr<Socket> socket, runtime::BoundedSender<ReaderItem> frames) {
  for (;;) {
    ReaderItem item = co_await read_guild_frame(*socket);
    const bool failed = !item.has_value();
    auto slot = co_await frames.reserve();
    if (!slot) co_return;
    std::move(*slot).send(std::move(item));
    if (failed) co_return;
  }
}

// The end steps of a registered session, run once: on the normal close and
// from the destructor when the task is cancelled.
struct SessionEnd {
  std::shared_ptr<GuildService> service;
  std::string peer_key;
  std::string peer_name;
  features::GuildDirection direction;
  std::uint64_t token = 0;
  std::shared_ptr<GuildRequestTable> requests;
  bool done = false;

  void finish(const CloseRecord& record) {
    if (done) return;
    done = true;
    observability::write_event_line("BRELLIX_GUILD_DISCONNECTED peer={} reason={} by={} detail={}",
                                    observability::client_text(peer_name), record.code, record.by,
                                    observability::client_text(record.description));
    service->record_link_event(observability::GuildLinkEventKind::Disconnected, peer_name, direction_word(direction),
                               record.description, record.by, record.code);
    end_peer_session(*service, peer_key, token, record);
    release_peer_session(*service, peer_key, token, *requests);
  }
  ~SessionEnd() { finish(local_close_with_code(1, "shutdown")); }
};

enum class LoopEvent : std::uint8_t { Stop, Close, Timer, Frame };

}  // namespace

runtime::Awaitable<void> run_peer_session(std::shared_ptr<GuildService> service, Socket raw_socket,
                                          HandshakeOutcome outcome) {
  auto socket = std::make_shared<Socket>(std::move(raw_socket));
  auto [out_sender, out_receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
  auto queued = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto requests = std::make_shared<GuildRequestTable>();
  auto [close_sender, close_receiver] = runtime::make_watch<std::optional<features::GuildCloseCommand>>(std::nullopt);
  auto close_channel = std::make_shared<features::GuildCloseChannel>(std::move(close_sender));
  // Every copy of the sender keeps the queue open; the session drops its
  // own (here and in the context) when it ends.
  std::optional<GuildPeerSender> handle(
      GuildPeerSender{outcome.peer_key, std::move(out_sender), queued, kPeerByteLimit, 0, requests});
  runtime::Clock& clock = service->clock();

  auto registered = register_peer_session(*service, outcome, *handle, close_channel);
  if (!registered) {
    const std::uint8_t code = registered.error();
    co_await send_guild_refusal(*socket, code);
    const CloseRecord record = local_close_with_code(code, "refused-at-registration");
    service->record_link_event(observability::GuildLinkEventKind::Refused, outcome.peer_name,
                               direction_word(outcome.direction), record.description, record.by, record.code);
    end_peer_session(*service, outcome.peer_key, std::nullopt, record);
    co_return;
  }
  handle->generation = registered->generation;
  close_channel.reset();  // the peer entry holds the sender now
  observability::write_event_line("BRELLIX_GUILD_CONNECTED peer={} direction={} capabilities={}",
                                  observability::client_text(outcome.peer_name),
                                  outcome.direction == features::GuildDirection::Outbound ? "Outbound" : "Inbound",
                                  capability_list(outcome.capabilities));
  service->record_link_event(observability::GuildLinkEventKind::Connected, outcome.peer_name,
                             direction_word(outcome.direction));
  SessionEnd end{service, outcome.peer_key, outcome.peer_name, outcome.direction, registered->token, requests};

  std::optional<PeerContext> peer(PeerContext{outcome.peer_key, outcome.peer_name, outcome.capabilities,
                                              outcome.peer_name, std::nullopt, *handle, registered->token, 0});
  peer->presence_abbreviation = presence_abbreviation(*service, outcome);
  auto old_users = service->presence().begin_peer(outcome.peer_key, registered->token, outcome.peer_name,
                                                  peer->presence_abbreviation);
  if (!old_users) {
    observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=directory-attach");
  } else {
    apply_remote_user_departures(*service, *old_users);
  }
  if (wire::is_valid_abbreviation(outcome.remote_abbreviation)) {
    service->refresh_reserved_guild_names();
    auto store = [database = service->database(), host = outcome.peer_name, abbreviation = outcome.remote_abbreviation] {
      if (!set_guild_peer_abbreviation(database, host, abbreviation)) {
        observability::write_event_line("BRELLIX_GUILD_DEGRADED error_id=remote-abbreviation-store");
      }
    };
    (void)service->pool().submit(std::move(store));
  }

  Timing timing{clock.now()};
  auto [reader_sender, reader_receiver] = runtime::make_bounded_queue<ReaderItem>(kReaderQueue);
  std::optional<runtime::TaskSet> io;
  io.emplace(co_await asio::this_coro::executor);
  io->spawn(run_peer_writer(socket, std::move(out_receiver), queued, &clock, timing));
  io->spawn(run_peer_reader(socket, std::move(reader_sender)));

  auto stop = service->stop_signal();
  runtime::SteadyTime last_received = clock.now();
  std::optional<CloseRecord> record;
  // A stop sent before the subscription is no change to it: a session that
  // came up as the server began to stop ends here, or it would hold its
  // listener until the stop gives up waiting.
  if (stop.borrow()) {
    (void)service->try_send_to_peer(*handle, wire::Close{GuildCloseReason::NormalClose, {}});
    record = local_close_with_code(1, "shutdown");
  }
  while (!record) {
    const auto next_ping =
        timing.start + std::chrono::milliseconds(timing.last_write_millis->load(std::memory_order_acquire)) +
        kPingInterval;
    const auto silence = last_received + kSilenceLimit;
    const auto wake = std::min<runtime::SteadyTime>(next_ping, silence);
    std::optional<ReaderItem> item;
    auto stop_branch = runtime::branch(stop.changed_source(), [](auto) { return std::optional(LoopEvent::Stop); });
    auto close_branch =
        runtime::branch(close_receiver.changed_source(), [](auto) { return std::optional(LoopEvent::Close); });
    auto timer_branch =
        runtime::branch(runtime::deadline(clock, wake), [](std::monostate) { return std::optional(LoopEvent::Timer); });
    auto frame_branch = runtime::branch(reader_receiver.source(), [&item](auto next) {
      item = next ? std::move(*next) : ReaderItem();
      return std::optional(LoopEvent::Frame);
    });
    auto wait = runtime::select(std::move(stop_branch), std::move(close_branch), std::move(timer_branch),
                                std::move(frame_branch));
    const LoopEvent event = co_await std::move(wait);
    const std::int64_t now = service->unix_now();
    switch (event) {
      case LoopEvent::Stop:
        (void)service->try_send_to_peer(*handle, wire::Close{GuildCloseReason::NormalClose, {}});
        record = local_close_with_code(1, "shutdown");
        break;
      case LoopEvent::Close: {
        auto command = close_receiver.borrow();
        if (command) {
          (void)service->try_send_to_peer(*handle, wire::Close{static_cast<GuildCloseReason>(command->code), {}});
          record = local_close_with_code(command->code, command->detail);
        } else {
          (void)service->try_send_to_peer(*handle, wire::Close{GuildCloseReason::NormalClose, {}});
          record = local_close_with_code(1, "closed");
        }
        break;
      }
      case LoopEvent::Timer:
        if (clock.now() >= silence) {
          (void)service->try_send_to_peer(*handle, wire::Close{GuildCloseReason::NoResponse, {}});
          record = local_close_with_code(8, "keepalive-timeout");
        } else if (clock.now() >= next_ping) {
          if (service->try_send_to_peer(*handle, wire::Ping{{std::to_string(now)}})) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - timing.start);
            timing.last_write_millis->store(static_cast<std::uint64_t>(elapsed.count()), std::memory_order_release);
          } else {
            record = local_close_with_code(9, "send-queue-overflow");
          }
        }
        break;
      case LoopEvent::Frame:
        if (!item || !*item) {
          record = features::new_network_close("connection-lost");
        } else {
          last_received = clock.now();
          record = co_await dispatch_guild_frame(service, &*peer, (*item)->type, std::move((*item)->payload));
        }
        break;
    }
  }
  end.finish(*record);
  // The queue closes once every copy of its sender is gone; the writer then
  // drains it (the final 9006 included) and shuts the connection down.
  peer.reset();
  handle.reset();
  auto join = io->join();
  auto limited = runtime::with_deadline(clock, clock.now() + kWriterDrainLimit, std::move(join));
  (void)co_await std::move(limited);
  io.reset();
}

}  // namespace brellix::guild

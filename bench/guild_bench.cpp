// Cost of the guild's hot paths: one user announcement (9010) encoded once
// and queued to 1, 8 and 32 live peer sessions (peers reached per second),
// and 10,000 announcements from one peer taken into presence (upserts per
// second; the account lookups of the inbound path are not part of it).
// Peer queues are drained outside the timed part. Also: full handshakes
// (hello, proof, both checks) per second over loopback TCP, each on a new
// connection, the session not run. Registration of a session with its
// synchronisation while 10,000 users are online, against announcements on
// another thread; and one peer's search (9050) served with 1,000 results.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "features/search/linked_share_service.h"
#include "guild/guild_presence.h"
#include "guild/guild_requests.h"
#include "guild/guild_command_side.h"
#include "guild/guild_inbound.h"
#include "guild/guild_service.h"
#include "guild/guild_session.h"
#include "guild/store/guild_peers.h"
#include "support/crypto.h"
#include "runtime/scheduler.h"
#include "testkit/temp_dir.h"
#include "testkit/guild_command_side_stand_in.h"
#include "testkit/plain_guild_port.h"

namespace brellix {
namespace {

struct Peers {
  explicit Peers(int count) {
    database.emplace(bench::open_bench_database(dir.path()));
    service = guild::GuildService::create(guild::GuildServiceConfig{*database, &scheduler.blocking_pool(),
                                                                    &scheduler.clock(), scheduler.executor(), nullptr,
                                                                    nullptr, "local", "", {}, nullptr,
                                                                    brellix::testing::unreached_guild_command_side()});
    auto table = service->peer_table().lock();
    for (int i = 0; i < count; ++i) {
      const std::string key = "peer" + std::to_string(i);
      features::GuildPeerEntry entry;
      entry.server_name = key;
      auto [sender, receiver] = runtime::make_unbounded_queue<protocol::SharedBytes>();
      auto [close, closed] = runtime::make_watch<std::optional<features::GuildCloseCommand>>(std::nullopt);
      features::GuildPeerSession session{.capabilities = {0}, .outbound = sender};
      session.byte_limit = guild::kPeerByteLimit;
      session.close = std::make_shared<features::GuildCloseChannel>(std::move(close));
      entry.session = std::move(session);
      queues.push_back(std::move(receiver));
      closes.push_back(std::move(closed));
      (*table)->emplace(key, std::move(entry));
    }
  }
  void drain() {
    for (auto& queue : queues)
      while (queue.try_receive()) {
      }
    // The byte budget is spent as frames are queued; the drained queue gives it back.
    auto table = service->peer_table().lock();
    for (auto& [key, entry] : **table)
      if (entry.session && entry.session->queued_bytes) entry.session->queued_bytes->store(0);
  }

  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{1, {}}};
  std::optional<persistence::MainDatabase> database;
  std::shared_ptr<guild::GuildService> service;
  std::vector<runtime::QueueReceiver<protocol::SharedBytes>> queues;
  std::vector<runtime::WatchReceiver<std::optional<features::GuildCloseCommand>>> closes;
};

void guild_fan_out_user_online(benchmark::State& state) {
  Peers peers(static_cast<int>(state.range(0)));
  const guild::wire::UserOnline online{"local", "alice", 1'700'000'000, 1, 120, 3, "client 1.0", 0};
  std::size_t reached = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    auto senders = peers.service->collect_peer_senders(255);
    peers.service->send_to_peers(senders, online);
    reached += senders.size();
    if (++rounds % 256 == 0) {
      state.PauseTiming();
      peers.drain();
      state.ResumeTiming();
    }
  }
  for (const auto& close : peers.closes)
    if (close.borrow()) state.SkipWithError("a peer was closed");
  state.counters["peers_per_s"] = benchmark::Counter(static_cast<double>(reached), benchmark::Counter::kIsRate);
}
BENCHMARK(guild_fan_out_user_online)->Arg(1)->Arg(8)->Arg(32);

void guild_presence_upserts_10000(benchmark::State& state) {
  std::vector<guild::wire::UserOnline> users;
  users.reserve(10'000);
  for (int i = 0; i < 10'000; ++i)
    users.push_back(guild::wire::UserOnline{"north", "user" + std::to_string(i), 1'700'000'000, 1,
                                     static_cast<std::uint32_t>(i % 500), 3, "client 1.0", 0});
  std::uint64_t token = 0;
  std::size_t upserts = 0;
  for (auto _ : state) {
    guild::GuildPresence presence;
    ++token;
    if (!presence.begin_peer("north", token, "north", std::nullopt)) state.SkipWithError("presence poisoned");
    for (const auto& user : users) {
      auto outcome = presence.upsert("north", token, user, false, {});
      benchmark::DoNotOptimize(outcome);
    }
    upserts += users.size();
  }
  state.counters["upserts_per_s"] = benchmark::Counter(static_cast<double>(upserts), benchmark::Counter::kIsRate);
}
BENCHMARK(guild_presence_upserts_10000)->Unit(benchmark::kMillisecond);

namespace asio = boost::asio;

// Accepts connections and runs the accepting side of the handshake on each;
// the connection closes after it.
brellix::runtime::Awaitable<void> accept_handshakes(asio::ip::tcp::acceptor* acceptor,
                                                    std::shared_ptr<guild::GuildService> service) {
  auto inbound = guild::make_listener_guild(service);
  for (;;) {
    auto [error, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    std::array<std::uint8_t, 4> header{};
    auto [read_error, got] = co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (read_error) continue;
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    auto [payload_error, payload_got] =
        co_await asio::async_read(socket, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    if (payload_error) continue;
    protocol::Message first{static_cast<std::uint16_t>(header[2] | (header[3] << 8)),
                            protocol::SharedBytes::copy_of(payload)};
    auto accepted = co_await inbound->accept_guild_handshake(socket, std::move(first));
    benchmark::DoNotOptimize(accepted);
  }
}

// The initiating side once; empty on success, else the failure's reason.
brellix::runtime::Awaitable<std::string> dial_once(std::shared_ptr<guild::GuildService> service,
                                                   guild::DialPlan plan) {
  auto dialled = co_await guild::initiate_guild_handshake(std::move(service), std::move(plan));
  if (!dialled) co_return dialled.error().description.empty() ? std::string("failed") : dialled.error().description;
  co_return std::string();
}

void guild_handshakes_loopback(benchmark::State& state) {
  const std::string key(32, 'k');
  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  auto make = [&](const std::string& folder, std::string name) {
    std::filesystem::create_directories(dir.path() / folder);
    auto database = bench::open_bench_database(dir.path() / folder);
    return std::pair{database, guild::GuildService::create(guild::GuildServiceConfig{
                                   database, &scheduler.blocking_pool(), &scheduler.clock(), scheduler.executor(),
                                   nullptr, nullptr, std::move(name), "", {}, nullptr,
                                   brellix::testing::unreached_guild_command_side()})};
  };
  auto [alpha_db, alpha] = make("alpha", "alpha");
  auto [bravo_db, bravo] = make("bravo", "bravo");
  // Bravo knows alpha (never dialled: no reconnect, a closed port).
  guild::GuildPeerInput input;
  input.hostname = "alpha";
  input.port = 1;
  input.connect_host = "127.0.0.1";
  input.key = support::as_bytes(key);
  input.auto_reconnect = false;
  if (!guild::add_guild_peer(bravo_db, input)) state.SkipWithError("peer row not stored");
  if (!scheduler.block_on(bravo->reload_peers()).value_or(false)) state.SkipWithError("peers not loaded");
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(
      scheduler.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor->local_endpoint().port();
  bravo->spawn(accept_handshakes(acceptor.get(), bravo));

  std::size_t done = 0;
  for (auto _ : state) {
    guild::DialPlan plan{"bravo", "127.0.0.1", port, registry::make_secret(key)};
    auto failure = scheduler.block_on(dial_once(alpha, std::move(plan)));
    if (!failure || !failure->empty()) {
      state.SkipWithError(failure ? ("handshake failed: " + *failure).c_str() : "task failed");
      break;
    }
    ++done;
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  scheduler.block_on([](asio::ip::tcp::acceptor* a) -> runtime::Awaitable<void> {
    boost::system::error_code ignored;
    a->close(ignored);
    co_return;
  }(acceptor.get()));
  (void)scheduler.block_on(alpha->stop(std::chrono::seconds(5)));
  (void)scheduler.block_on(bravo->stop(std::chrono::seconds(5)));
}
BENCHMARK(guild_handshakes_loopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The guild service of server "local" over these users (and these users of
// linked servers, when given), with a database of its own in `dir`.
std::shared_ptr<guild::GuildService> local_service(const brellix::testing::TempDir& dir, runtime::Scheduler& scheduler,
                                                   std::shared_ptr<registry::SessionRegistry> registry,
                                                   std::shared_ptr<registry::RemoteUserTable> remote_users = nullptr,
                                                   std::shared_ptr<guild::GuildCommandSide> command_side =
                                                       brellix::testing::unreached_guild_command_side()) {
  return guild::GuildService::create(guild::GuildServiceConfig{bench::open_bench_database(dir.path()),
                                                               &scheduler.blocking_pool(), &scheduler.clock(),
                                                               scheduler.executor(), std::move(registry), nullptr,
                                                               "local", "", {}, std::move(remote_users),
                                                               std::move(command_side)});
}

// One frame read from a peer's end of a session (length and type little-
// endian); none when the connection ends.
std::optional<std::uint16_t> read_frame_type(asio::ip::tcp::socket& socket, std::string& payload) {
  std::array<std::uint8_t, 4> header{};
  boost::system::error_code error;
  asio::read(socket, asio::buffer(header), error);
  if (error) return std::nullopt;
  payload.resize(static_cast<std::size_t>(header[0] | (header[1] << 8)));
  asio::read(socket, asio::buffer(payload), error);
  if (error) return std::nullopt;
  return static_cast<std::uint16_t>(header[2] | (header[3] << 8));
}

// A peer session registering while 10,000 local users are online, and as
// many users of linked servers as the argument says: the 9008, one 9010 per
// user and the 9012 are built and queued with the peer table held, so no
// announcement overtakes the synchronisation. Another
// thread meanwhile announces a 9010 to every live peer over and over, as
// logins do. Timed (manual time): from the session's start to the 9012 read
// at the peer's end. Counters: the longest wait of one announcement (the
// peer-table hold seen from outside) and the median one.
void guild_registration_sync_10000(benchmark::State& state) {
  constexpr int kLocalUsers = 10'000;
  const int linked_users = static_cast<int>(state.range(0));
  const std::uint64_t kUsers = kLocalUsers + linked_users;
  bench::LocalUsers users;
  for (int i = 0; i < kLocalUsers; ++i) {
    users.log_in(bench::login_record("user" + std::to_string(i)), {.address = bench::indexed_address(5, i)});
  }
  for (int i = 0; i < linked_users; ++i) {
    registry::RemoteUserRecord linked;
    linked.nick = "linked" + std::to_string(i);
    linked.client_info = "client 1.0";
    linked.status_figure_3 = static_cast<std::uint64_t>(i % 500);
    linked.link_speed = 3;
    linked.link_generation = 1;
    linked.route_id = 10;
    if (!users.remote->register_remote_user(std::move(linked))) state.SkipWithError("remote table poisoned");
  }
  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  auto service = local_service(dir, scheduler, users.registry, users.remote);
  {
    auto table = service->peer_table().lock();
    features::GuildPeerEntry entry;
    entry.server_name = "north";
    (*table)->emplace("north", std::move(entry));
  }
  const guild::HandshakeOutcome outcome{"north", "north", "north", "", {0, 1, 2, 3, 4},
                                        features::GuildDirection::Inbound};
  const guild::wire::UserOnline online{"local", "late_comer", 1'700'000'000, 1, 120, 3, "client 1.0", 0};
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto registered = [&service] {
    auto table = service->peer_table().lock();
    return table && (*table)->at("north").session.has_value();
  };

  std::vector<double> waits_us;
  std::uint64_t users_seen = 0;
  for (auto _ : state) {
    asio::ip::tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    guild::Socket served(scheduler.executor());
    acceptor.accept(served);

    std::atomic<bool> synced{false};
    std::vector<double> waits;
    std::thread announcer([&] {
      while (!synced.load(std::memory_order_acquire)) {
        const auto asked = std::chrono::steady_clock::now();
        auto senders = service->collect_peer_senders(255);
        service->send_to_peers(senders, online);
        waits.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - asked).count());
      }
    });
    const auto started = std::chrono::steady_clock::now();
    service->spawn(guild::run_peer_session(service, std::move(served), outcome));
    std::string payload;
    std::uint64_t announced = 0;
    bool ended = false;
    while (!ended) {
      auto type = read_frame_type(peer, payload);
      if (!type) break;
      if (*type == 9010) ++announced;
      ended = *type == 9012;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    synced.store(true, std::memory_order_release);
    announcer.join();
    if (!ended) {
      state.SkipWithError("the synchronisation did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    users_seen = announced;
    waits_us.insert(waits_us.end(), waits.begin(), waits.end());
    // The peer leaves; the next round starts once its session has ended.
    peer.close();
    for (int i = 0; i < 500 && registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (registered()) {
      state.SkipWithError("the session did not end");
      break;
    }
  }
  if (users_seen < kUsers) state.SkipWithError("not every user was announced");
  std::sort(waits_us.begin(), waits_us.end());
  state.counters["announce_wait_max_us"] = waits_us.empty() ? 0 : waits_us.back();
  state.counters["announce_wait_p50_us"] = waits_us.empty() ? 0 : waits_us[waits_us.size() / 2];
  (void)scheduler.block_on(service->stop(std::chrono::seconds(5)));
}
BENCHMARK(guild_registration_sync_10000)
    ->Arg(0)
    ->Arg(10'000)
    ->ArgName("linked")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// One peer's search (9050) served with 1,000 results: the backend's local
// answer (1,000 result frames and its end, made beforehand, so the share
// store's own search is not part of it) read as records, each sent back as
// a 9051 under the result budget, then the 9052. Figures: requests and
// results per second.
void guild_serve_search_1000(benchmark::State& state) {
  constexpr int kResults = 1'000;
  bench::LocalUsers users;
  brellix::testing::TempDir dir;
  runtime::Scheduler scheduler{runtime::Scheduler::Options{2, {}}};
  auto command_side = std::make_shared<brellix::testing::StagedGuildCommandSide>();
  auto service = local_service(dir, scheduler, users.registry, nullptr, command_side);
  std::vector<protocol::SharedBytes> answer;
  for (int i = 0; i < kResults; ++i) {
    const std::string record = "\"C:\\music\\song " + std::to_string(i) +
                               ".mp3\" 0123456789abcdef0123456789abcdef 3000000 128 44100 200 ann 0 3";
    answer.push_back(*protocol::encode_frame(protocol::Message{201, protocol::SharedBytes::copy_of(record)}, 8192));
  }
  answer.push_back(*protocol::encode_frame(protocol::Message{202, protocol::SharedBytes{}}, 8192));

  features::LinkedServing serving{.context = {.guild = brellix::testing::plain_guild_port()}};
  serving.context.registry = users.registry;
  serving.context.egress = users.egress;
  serving.context.pool = &scheduler.blocking_pool();
  serving.context.locale = settings::ProtocolLocale::En;
  serving.start_guild_search = [&answer](std::string_view, std::string_view) {
    auto [sender, receiver] = runtime::make_bounded_queue<protocol::SharedBytes>(answer.size());
    for (const auto& frame : answer) (void)sender.try_send(protocol::SharedBytes(frame));
    return std::optional<features::ResultQueueReceiver>(std::move(receiver));
  };
  auto queries =
      std::make_shared<features::LinkedShareQueryService>(std::move(serving), scheduler.clock(), scheduler.executor());
  auto parts = brellix::testing::bare_guild_command_parts();
  parts.queries = queries;
  command_side->stage(std::move(parts));

  auto [outbound, frames] = runtime::make_unbounded_queue<protocol::SharedBytes>();
  guild::GuildPeerSender sender{"north", std::move(outbound), std::make_shared<std::atomic<std::uint64_t>>(0),
                                guild::kPeerByteLimit, 1, std::make_shared<guild::GuildRequestTable>()};
  std::uint32_t request_id = 0;
  std::uint64_t results = 0;
  std::uint64_t requests = 0;
  for (auto _ : state) {
    ++request_id;
    auto [cancel, cancelled] = runtime::make_watch(false);
    {
      auto table = sender.requests->state.lock();
      (*table)->served.emplace(request_id, std::move(cancel));
    }
    features::GuildServeInput input{features::GuildServedRequest{sender, request_id, "local"}, "far_user",
                                    "far_user", std::move(cancelled),
                                    features::GuildServedQuery{false, kResults, "FILENAME CONTAINS \"song\""}};
    if (!scheduler.block_on(features::serve_guild_peer_query(service, std::move(input)))) {
      state.SkipWithError("the serving task failed");
      break;
    }
    state.PauseTiming();
    std::uint64_t got = 0;
    bool ended = false;
    while (auto frame = frames.try_receive()) {
      const auto type = static_cast<std::uint16_t>((*frame)[2] | ((*frame)[3] << 8));
      if (type == 9051) ++got;
      ended = ended || type == 9052;
    }
    sender.queued_bytes->store(0);
    state.ResumeTiming();
    if (got != kResults || !ended) {
      state.SkipWithError("the answer was not 1,000 results and an end");
      break;
    }
    results += got;
    ++requests;
  }
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["results_per_s"] = benchmark::Counter(static_cast<double>(results), benchmark::Counter::kIsRate);
  queries->stop();
  (void)scheduler.block_on(service->stop(std::chrono::seconds(5)));
}
BENCHMARK(guild_serve_search_1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix

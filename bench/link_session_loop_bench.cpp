// Cost of the link session loop over a real loopback socket: live 8013 user
// updates through one synchronised loop (messages/s), with the host's own
// work reduced to counting; the intake and commit of a peer's initial
// synchronisation of 5,000 users and 1,000 channels, and of a full budget
// at maxSessions 65535, sent plain or packed in 8016 containers
// (messages/s, and how long the commit held the link table: the users are
// stored by the real host into the remote-user table); and the memory of
// 1,000,000 8013s queued to a writer that does not drain.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "links/codec/link_container.h"
#include "links/codec/link_frames.h"
#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_session.h"
#include "protocol/link_payloads.h"
#include "runtime/scheduler.h"
#include "registry/remote_users.h"
#include "registry/session_registry.h"
#include "links/supervision/local_link_host.h"
#include "runtime/task_set.h"

namespace brellix {
namespace {

using links::LinkHost;

// Answers every call as a link host that accepts everything, counting the
// users it is handed. With `storing`, the collision preview and the commit
// are the real host's over a registry and remote-user table of its own, and
// the commit's time (the link table is held throughout) is recorded.
class CountingHost final : public LinkHost {
 public:
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> commit_nanos{0};
  std::shared_ptr<LinkHost> storing;

  links::LinkSyncLimits link_sync_limits() override {
    auto limits = links::compute_link_sync_limits(65535, 2048);
    limits.sync_registered = true;
    return limits;
  }
  std::expected<std::optional<links::BanEntryRecord>, std::string> find_link_ban(
      std::string_view, std::string_view, std::int64_t, const std::optional<std::vector<links::BanEntryRecord>>&) override {
    return std::nullopt;
  }
  std::expected<std::shared_ptr<const links::PreparedAccountRows>, std::string> prepare_account_rows(
      std::vector<links::RegisteredAccountRecord>, runtime::SteadyTime, const runtime::Clock*) override {
    return std::make_shared<const links::PreparedAccountRows>();
  }
  std::expected<links::CollisionPreview, std::string> preview_user_collisions(
      const std::vector<links::LinkUserRecord>& users) override {
    if (storing) return storing->preview_user_collisions(users);
    return links::CollisionPreview{};
  }
  links::SyncApplyOutcome apply_previewed_sync_batch(const links::CollisionPreview& preview, std::uint64_t generation,
                                                     links::SyncBatch batch, runtime::SteadyTime deadline) override {
    committed += batch.users.size();
    if (!storing) return links::SyncApplied{preview.entries, {}};
    const auto started = std::chrono::steady_clock::now();
    auto outcome = storing->apply_previewed_sync_batch(preview, generation, std::move(batch), deadline);
    commit_nanos += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    return outcome;
  }
  std::expected<void, std::string> confirm_collision_preview(const links::CollisionPreview& preview) override {
    if (storing) return storing->confirm_collision_preview(preview);
    return {};
  }
  void announce_users_gone(links::CollisionEntries) override {}
  std::expected<void, std::string> kick_remote_user(std::string, std::int32_t) override { return {}; }
  void apply_account_point_balance(links::LinkPointBalance) override {}
  void update_user_point_balance(std::uint64_t, std::int32_t, std::string, std::int64_t) override {}
  std::expected<void, std::string> record_link_stats(std::int32_t, std::uint64_t, links::ServerFigures) override {
    return {};
  }
  std::expected<void, std::string> set_link_server_alias(std::int32_t, std::uint64_t, std::string) override {
    return {};
  }
  std::expected<std::optional<links::ChannelStanding>, std::string> apply_remote_channel_membership(
      std::int32_t, std::uint64_t, std::string, std::string, bool) override {
    return std::nullopt;
  }
  std::expected<bool, std::string> install_linked_channel(std::uint64_t, links::LinkChannelDefinition) override {
    return true;
  }
  std::expected<bool, std::string> is_linked_channel(std::uint64_t, std::string) override { return true; }
  std::expected<bool, std::string> is_remote_user_of_link(std::uint64_t, std::string) override { return true; }
  void remove_link_users(std::uint64_t) override {}
  runtime::Awaitable<std::uint8_t> admit_remote_login(links::LinkUserRecord, std::shared_ptr<links::LinkRuntime>,
                                                      std::uint64_t, std::int32_t) override {
    ++admitted;
    co_return 1;
  }
  runtime::Awaitable<std::uint8_t> handle_remote_departure(links::RemoteDeparture,
                                                           std::shared_ptr<links::LinkRuntime>) override {
    co_return 0;
  }
  bool set_directory_alias(links::DirectoryLinks&, std::string_view, std::uint64_t, std::int32_t, std::string_view,
                           std::uint8_t) override {
    return true;
  }
  std::optional<links::RecordedLinkServers> record_link_servers(links::DirectoryLinks&, std::string_view,
                                                                const std::vector<links::TopologyEntry>&) override {
    return links::RecordedLinkServers{};
  }
  std::optional<links::AddedLinkServer> add_link_server(links::DirectoryLinks&, std::string_view,
                                                        const links::TopologyEntry&) override {
    return links::AddedLinkServer{};
  }
  std::uint8_t classify_link_server_conflict(const links::DirectoryLinks&, std::string_view,
                                             const links::TopologyEntry&) override {
    return 0;
  }
  std::optional<std::string> directory_server_name(const links::DirectoryLinks&, std::string_view,
                                                   std::int32_t) override {
    return std::nullopt;
  }
  FoundLinkServer find_link_server(const links::DirectoryLinks&, std::string_view, std::uint64_t,
                                   std::string_view) override {
    return {};
  }
  std::optional<links::PendingTopologyTargets> prepare_topology_broadcast(const links::DirectoryLinks&,
                                                                          links::LinkTable&, std::vector<std::string>,
                                                                          std::vector<links::TopologyItem>) override {
    return links::PendingTopologyTargets{};
  }
  bool commit_pending_topology_targets(links::PendingTopologyTargets&, links::LinkTable&) override { return true; }
  bool add_link_servers_to_topology(links::LinkTopology&, std::string_view, const std::vector<std::int32_t>&,
                                    const std::vector<std::string>&, const std::vector<std::string>&) override {
    return true;
  }
};

std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes{static_cast<char>(payload.size() & 0xff), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(type & 0xff), static_cast<char>(type >> 8)};
  bytes.append(payload);
  return bytes;
}
std::string wrapped(std::uint16_t type, const std::string& payload) {
  auto outer = protocol::encode_8003_message(2, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 2048);
  return frame(8003, outer->payload.view());
}
std::string user(int i) {
  return "user" + std::to_string(i) + " pw client 1 16777343 6699 0 0 0 0 -1 -1 3 0 2 0 0";
}

// One link "peer" (route 2) into a runtime of own route 1, its loop running
// on the scheduler, and the peer's end of the socket.
struct LoopRig {
  explicit LoopRig(runtime::Scheduler& scheduler) : scheduler(scheduler), tasks(scheduler.executor()) {
    runtime = std::make_shared<links::LinkRuntime>(1, std::make_shared<links::LinkTableCell>(scheduler.clock(), 2048));
    runtime->host = host;
    runtime->blocking_pool = &scheduler.blocking_pool();
    {
      auto table = runtime->table->blocking_lock();
      table->topology.direct_links.insert("peer");
      table->topology.routes[2] = "peer";
      table->topology.link_routes["peer"] = 2;
      queue.emplace(std::move(*links::register_link_session(*table, "peer", 1)));
      table->find("peer")->set_state(links::LinkSessionState::Synchronizing, false);
      table->find("peer")->text_flag = 0;
    }
    auto directory = runtime->directory->blocking_lock();
    links::TopologyEntry entry;
    entry.hostname = "peer";
    entry.route_id = 2;
    directory->links["peer"] = links::DirectoryLink{entry, {}, 1, "peer"};
  }

  void start() {
    namespace asio = boost::asio;
    auto make = [](asio::any_io_executor executor, std::shared_ptr<links::LinkRuntime> runtime,
                   std::shared_ptr<asio::ip::tcp::socket> peer)
        -> runtime::Awaitable<std::shared_ptr<asio::ip::tcp::socket>> {
      asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
      auto connecting = peer->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      co_await std::move(connecting);
      auto accepting = acceptor.async_accept(asio::use_awaitable);
      auto socket = std::make_shared<asio::ip::tcp::socket>(co_await std::move(accepting));
      (void)runtime;
      co_return socket;
    };
    peer = std::make_shared<asio::ip::tcp::socket>(scheduler.executor());
    auto making = make(scheduler.executor(), runtime, peer);
    auto socket = scheduler.block_on(std::move(making)).value();
    links::LinkSessionStart s;
    s.name = "peer";
    s.initial_limit = std::chrono::seconds(600);
    s.runtime = runtime;
    s.generation = 1;
    s.max_payload = 2048;
    s.peer_route = 2;
    s.own_route = 1;
    s.inbound = true;
    auto loop = [](std::shared_ptr<asio::ip::tcp::socket> socket, links::LinkSessionStart s) -> runtime::Awaitable<void> {
      auto running = links::run_link_session(*socket, std::move(s));
      (void)co_await std::move(running);
    }(socket, std::move(s));
    tasks.spawn(std::move(loop));
  }
  void send(const std::string& bytes) {
    auto buffer = std::make_shared<std::string>(bytes);
    auto writing = [](std::shared_ptr<boost::asio::ip::tcp::socket> peer,
                      std::shared_ptr<std::string> buffer) -> runtime::Awaitable<void> {
      auto write = boost::asio::async_write(*peer, boost::asio::buffer(*buffer), boost::asio::use_awaitable);
      co_await std::move(write);
    }(peer, buffer);
    (void)scheduler.block_on(std::move(writing));
  }
  bool synchronized() {
    auto table = runtime->table->blocking_lock();
    return table->find("peer")->state == links::LinkSessionState::Synchronized;
  }

  runtime::Scheduler& scheduler;
  std::shared_ptr<CountingHost> host = std::make_shared<CountingHost>();
  std::shared_ptr<links::LinkRuntime> runtime;
  std::optional<links::LinkOutboundReceiver> queue;
  std::shared_ptr<boost::asio::ip::tcp::socket> peer;
  runtime::TaskSet tasks;
};

// Waits until `done` holds; the whole run stops after two minutes without
// it (the link ended or lost messages).
void wait_for(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "the link session never got there\n");
      std::abort();
    }
    std::this_thread::yield();
  }
}

void BM_LiveUserUpdatesThroughOneLoop(benchmark::State& state) {
  runtime::Scheduler scheduler(runtime::Scheduler::Options{2, {}});
  LoopRig rig(scheduler);
  rig.start();
  rig.send(wrapped(214, "1 2 3 4"));
  wait_for([&] { return rig.synchronized(); });
  constexpr int kBatch = 10'000;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += wrapped(8013, user(i));
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    total += kBatch;
    rig.send(batch);
    wait_for([&] { return rig.host->admitted.load() >= total; });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveUserUpdatesThroughOneLoop)->UseManualTime()->Unit(benchmark::kMillisecond);

// The peer's frames packed into 8016 containers of up to 4,091 bytes of
// big-endian inner frames each.
std::string in_containers(const std::vector<protocol::Message>& messages) {
  std::string out;
  std::string pack;
  auto flush = [&] {
    if (pack.empty()) return;
    auto container = links::compress_link_frames(pack, 2048);
    if (!container) std::abort();
    out += frame(8016, container->view().substr(4));
    pack.clear();
  };
  for (const auto& message : messages) {
    const auto inner = links::encode_link_frame(message, 2048, true)->to_string();
    if (pack.size() + inner.size() > links::kMaxContainerInput) flush();
    pack += inner;
  }
  flush();
  return out;
}

// Arguments: users, channels, 1 to send in containers. A full budget is
// 4,096 + 4 x 65,535 messages, the 214 that ends it included.
void BM_InitialSyncIntakeAndCommit(benchmark::State& state) {
  const auto users = state.range(0);
  const auto channel_count = state.range(1);
  std::vector<protocol::Message> messages;
  auto wrap = [](std::uint16_t type, const std::string& payload) {
    return *protocol::encode_8003_message(2, protocol::Message{type, protocol::SharedBytes::copy_of(payload)}, 2048);
  };
  for (std::int64_t i = 0; i < users; ++i) messages.push_back(wrap(8012, user(static_cast<int>(i))));
  for (std::int64_t i = 0; i < channel_count; ++i) {
    messages.push_back(protocol::Message{
        8008, protocol::SharedBytes::copy_of("#chan" + std::to_string(i) + " 1 topic 10 User 4")});
  }
  messages.push_back(wrap(214, "1 2 3 4"));
  std::string sync;
  if (state.range(2) != 0) {
    sync = in_containers(messages);
  } else {
    for (const auto& message : messages) sync += frame(message.message_type, message.payload.view());
  }
  const auto budget = links::compute_link_sync_limits(65535, 2048).messages;
  if (messages.size() > budget) {
    state.SkipWithError("more messages than the budget takes");
    return;
  }
  double total = 0;
  double commit_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Scheduler scheduler(runtime::Scheduler::Options{2, {}});
    LoopRig rig(scheduler);
    auto registry = registry::SessionRegistry::create();
    rig.host->storing = links::make_local_link_host(links::LocalLinkHostInputs{
        registry, registry::RemoteUserTable::create(registry->admission_lock()), std::nullopt, nullptr, 65535, 2048, 1,
        {}});
    rig.start();
    state.ResumeTiming();
    rig.send(sync);
    wait_for([&] { return rig.synchronized(); });
    total += static_cast<double>(messages.size());
    state.PauseTiming();
    if (rig.host->committed.load() != static_cast<std::uint64_t>(users)) state.SkipWithError("users were lost");
    commit_seconds += static_cast<double>(rig.host->commit_nanos.load()) / 1e9;
    rig.peer.reset();
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
  state.counters["commit_hold_ms"] = commit_seconds * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InitialSyncIntakeAndCommit)
    ->Args({5'000, 1'000, 0})
    ->Args({5'000, 1'000, 1})
    ->Args({4'096 + 4 * 65'535 - 1, 0, 0})
    ->Args({4'096 + 4 * 65'535 - 1, 0, 1})
    ->ArgNames({"users", "channels", "containers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_QueuedUserUpdatesToAStoppedWriter(benchmark::State& state) {
  const auto payload = protocol::SharedBytes::copy_of(user(1));
  for (auto _ : state) {
    auto [sender, receiver] = runtime::make_unbounded_queue<features::LinkOutboundMessage>();
    auto before = resident_bytes();
    for (int i = 0; i < 1'000'000; ++i) {
      auto item = features::LinkOutboundMessage{payload, 8013, 1, runtime::SteadyTime{}};
      (void)sender.send(std::move(item));
    }
    state.counters["bytes/message"] = static_cast<double>(resident_bytes() - before) / 1e6;
  }
}
BENCHMARK(BM_QueuedUserUpdatesToAStoppedWriter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brellix

// Cost of the link session loop over a real loopback socket: live 8013 user
// updates through one synchronised loop (messages/s), and the intake and
// commit of a peer's initial synchronisation of 5,000 users and 1,000
// channels (messages/s), with the host's own work reduced to counting; and
// the memory of 1,000,000 8013s queued to a writer that does not drain.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "links/link_host.h"
#include "links/link_runtime.h"
#include "links/link_session.h"
#include "protocol/link_payloads.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"

namespace {

using namespace brellix;
using links::LinkHost;

// Answers every call as a link host that accepts everything, counting the
// users it is handed.
class CountingHost final : public LinkHost {
 public:
  std::atomic<std::uint64_t> admitted{0};
  std::atomic<std::uint64_t> committed{0};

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
      std::vector<links::RegisteredAccountRecord>) override {
    return std::make_shared<const links::PreparedAccountRows>();
  }
  std::expected<links::CollisionPreview, std::string> preview_user_collisions(
      const std::vector<links::LinkUserRecord>&) override {
    return links::CollisionPreview{};
  }
  links::SyncApplyOutcome apply_previewed_sync_batch(const links::CollisionPreview& preview, std::uint64_t,
                                                     links::SyncBatch batch, runtime::SteadyTime) override {
    committed += batch.users.size();
    return links::SyncApplied{preview, {}};
  }
  void announce_users_gone(links::CollisionPreview) override {}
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
  void record_lost_servers(links::LinkTable&, std::vector<links::RemovedServer>, std::uint8_t) override {}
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

void wait_for(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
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

void BM_InitialSyncIntakeAndCommit(benchmark::State& state) {
  std::string sync;
  for (int i = 0; i < 5'000; ++i) sync += wrapped(8012, user(i));
  for (int i = 0; i < 1'000; ++i) sync += frame(8008, "#chan" + std::to_string(i) + " 1 topic 10 User 4");
  sync += wrapped(214, "1 2 3 4");
  const double messages = 6'001;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Scheduler scheduler(runtime::Scheduler::Options{2, {}});
    LoopRig rig(scheduler);
    rig.start();
    state.ResumeTiming();
    rig.send(sync);
    wait_for([&] { return rig.synchronized(); });
    total += messages;
    state.PauseTiming();
    rig.peer.reset();
    state.ResumeTiming();
  }
  state.counters["messages/s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InitialSyncIntakeAndCommit)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_QueuedUserUpdatesToAStoppedWriter(benchmark::State& state) {
  const auto payload = protocol::SharedBytes::copy_of(user(1));
  for (auto _ : state) {
    auto [sender, receiver] = runtime::make_unbounded_queue<handlers::LinkOutboundMessage>();
    auto before = resident_bytes();
    for (int i = 0; i < 1'000'000; ++i) {
      auto item = handlers::LinkOutboundMessage{payload, 8013, 1, runtime::SteadyTime{}};
      (void)sender.send(std::move(item));
    }
    state.counters["bytes/message"] = static_cast<double>(resident_bytes() - before) / 1e6;
  }
}
BENCHMARK(BM_QueuedUserUpdatesToAStoppedWriter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

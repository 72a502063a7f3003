// Client sessions end to end over loopback sockets: frames dispatched per
// second (echoed 4s, and 205s forwarded to an executor that answers with
// nothing), queued outbound items written to one session, a 1,000-frame
// result stream with and without compression, grouped delivery to 10,000
// terminals, and the resident memory of idle logged-in sessions.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <deque>
#include <mutex>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/fanout.h"
#include "features/sharing/session_share_runtime.h"
#include "features/sharing/share_step.h"
#include "protocol/frame.h"
#include "protocol/share_schema.h"
#include "registry/terminal_egress.h"
#include "runtime/queue.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"
#include "session/capabilities.h"
#include "session/plain_tcp_stream.h"
#include "session/runner.h"
#include "session_command/command_dispatch.h"
#include "session_command/command_executor.h"
#include "session_command/session_command.h"
#include "shares/share_runtime.h"
#include "shares/share_store.h"
#include "shares/share_writer.h"
#include "testkit/temp_dir.h"

namespace brellix::session {
namespace {

using protocol::SharedBytes;
using session_command::SessionCommand;
using Kind = session_command::SessionCommandKind;

std::string frame_text(std::uint16_t type, std::string_view payload) {
  return protocol::encode_frame({type, SharedBytes::copy_of(payload)}, 65535)->to_string();
}

// A share store for the bench's sessions with its writer running: every
// login opens a share session registered in it, so that the share side
// finds each session usable, as a run's share runtime does.
class BenchShares {
 public:
  explicit BenchShares(runtime::Scheduler& scheduler) {
    std::filesystem::create_directories(dir_.path() / "gen");
    auto store = shares::open_share_store((dir_.path() / "gen" / "shares.sqlite").string(),
                                          protocol::get_share_schema_catalogue());
    if (!store) std::abort();
    store_.emplace(*store);
    start_.emplace(*store_);
    auto [sender, receiver] = runtime::make_unbounded_queue<shares::ShareWriterRequest>();
    auto started = shares::start_share_writer(scheduler.blocking_pool(), *start_, std::move(receiver), sender);
    if (!started) std::abort();
    writer_.emplace(std::move(*started));
    runtime_ = std::make_shared<shares::ShareRuntime>(shares::ShareRuntime{
        sender, start_->writer_state, start_->registrations, start_->shutdown, 500, scheduler.executor(),
        &scheduler.clock()});
    side_ = std::make_shared<features::SessionShareRuntime>(runtime_);
  }
  BenchShares(const BenchShares&) = delete;
  BenchShares& operator=(const BenchShares&) = delete;
  ~BenchShares() {
    if (writer_) (void)shares::stop_share_writer(std::move(*writer_));
    shares::close_share_store(*store_);
  }

  const std::shared_ptr<features::SessionShareRuntime>& side() const { return side_; }
  // The share session of the bench's login number `index`.
  std::shared_ptr<session_command::ShareSession> open_session(std::uint64_t index) {
    shares::ShareSessionIdentity identity;
    for (std::size_t i = 0; i < 8; ++i) identity.instance[i] = static_cast<std::uint8_t>(index >> (8 * i));
    identity.generation = 1;
    auto handle = shares::register_share_session(runtime_, identity, std::chrono::seconds(10),
                                                 "bench" + std::to_string(index));
    if (!handle) std::abort();
    return std::make_shared<features::StoreShareSession>(std::move(*handle));
  }

 private:
  brellix::testing::TempDir dir_;
  std::optional<shares::ShareStore> store_;
  std::optional<shares::ShareWriterStart> start_;
  std::optional<shares::ShareWriterHandle> writer_;
  std::shared_ptr<shares::ShareRuntime> runtime_;
  std::shared_ptr<features::SessionShareRuntime> side_;
};

// Sessions on one scheduler with one executor thread that accepts every
// login and answers a search with `search_results` result frames and their
// end; every frame-list command is answered with nothing in the task that
// runs it.
// The executor behind the listener's dispatch: a registered login goes to
// the bench's executor thread, until closed; a search ends with a stream of
// `search_results` results and its end; any other command ends with nothing
// to say in the task that runs it.
class QueueExecutor final : public session_command::CommandExecutor {
 public:
  QueueExecutor(runtime::BoundedSender<SessionCommand> sender, std::size_t search_results)
      : sender_(std::move(sender)), search_results_(search_results) {}
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(SessionCommand command) override {
    if (command.kind == session_command::SessionCommandKind::RegisteredLogin) {
      std::lock_guard lock(mutex_);
      if (sender_) (void)sender_->try_send(std::move(command));
    } else if (command.message.message_type == 200) {
      auto [sender, stream] = runtime::make_bounded_queue<SharedBytes>(search_results_ + 1);
      auto result = SharedBytes::copy_of(frame_text(201, std::string(96, 'r')));
      for (std::size_t i = 0; i < search_results_; ++i) (void)sender.try_send(SharedBytes(result));
      (void)sender.try_send(SharedBytes::copy_of(frame_text(202, "")));
      session_command::ShareReply reply;
      reply.stream.emplace(std::move(stream));
      co_return reply;
    }
    co_return session_command::CommandOutcome::Done;
  }
  void close() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

 private:
  std::mutex mutex_;  // guards sender_
  std::optional<runtime::BoundedSender<SessionCommand>> sender_;
  const std::size_t search_results_;
};

class Bench {
 public:
  explicit Bench(std::uint64_t outbound_limit = 1 << 22, std::size_t search_results = 0)
      : search_results_(search_results) {
    runtime::Scheduler::Options options;
    options.worker_threads = 2;
    scheduler_ = std::make_unique<runtime::Scheduler>(options);
    shares_.emplace(*scheduler_);
    auto [stop_sender, stop_receiver] = runtime::make_watch(false);
    stop_.emplace(std::move(stop_sender));
    stop_receiver_.emplace(std::move(stop_receiver));
    auto [sender, receiver] = runtime::make_bounded_queue<SessionCommand>(256);
    executor_ = std::make_shared<QueueExecutor>(std::move(sender), search_results_);
    dispatch_ = std::make_shared<session_command::CommandDispatch>(executor_, 4);
    values_.max_payload = 8192;
    values_.outbound_byte_limit = outbound_limit;
    values_.default_client_max_payload = 8192;
    executor_thread_ = std::thread([this, receiver = std::move(receiver)]() mutable { execute(receiver); });
  }

  ~Bench() {
    stop_->send(true);
    // The sessions see the stop signal and end; give them a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)scheduler_->block_on(dispatch_->close_and_drain());
    executor_->close();
    clients_.clear();
    // The share writer waits on the scheduler's blocking pool, which the
    // stop joins: it ends first.
    shares_.reset();
    scheduler_->stop();
    if (executor_thread_.joinable()) executor_thread_.join();
  }

  // A connected, logged-in session; answers the client socket.
  boost::asio::ip::tcp::socket& open(bool compression = false) {
    boost::asio::ip::tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto& client = clients_.emplace_back(io_);
    client.connect(acceptor.local_endpoint());
    boost::asio::ip::tcp::socket server(scheduler_->executor());
    acceptor.accept(server);
    // Socket set-up is the listener's; without it small writes wait for the
    // client's delayed acknowledgement and the figures measure that instead.
    server.set_option(boost::asio::ip::tcp::no_delay(true));
    client.set_option(boost::asio::ip::tcp::no_delay(true));
    if (!services_) {
      SessionServices services;
      services.clock = &scheduler_->clock();
      services.values = values_;
      services.dispatch = dispatch_;
      services.share_runtime = shares_->side();
      services.login_settings = [] {
        LoginSettings settings;
        settings.identity_text = "bench";
        return settings;
      };
      services_ = SharedServices::make(std::move(services));
    }
    ConnectionHandoff handoff(std::make_unique<PlainTcpStream>(std::move(server)), *stop_receiver_, services_);
    if (compression) {
      handoff.capabilities = negotiate_capabilities("1 9230", false, false)->capabilities;
    }
    auto task = run(std::move(handoff));
    boost::asio::co_spawn(scheduler_->executor(), std::move(task), boost::asio::detached);
    write(client, frame_text(2, "user" + std::to_string(clients_.size()) + " pw 0 \"bench\" 3"));
    return client;
  }

  static void write(boost::asio::ip::tcp::socket& socket, std::string_view bytes) {
    boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size()));
  }

  // Reads frames until one of `type` arrives; answers how many frames came.
  static std::size_t read_until(boost::asio::ip::tcp::socket& socket, std::uint16_t type, std::size_t count = 1) {
    std::size_t frames = 0;
    std::size_t seen = 0;
    std::vector<char> header(4);
    std::string payload;
    while (seen < count) {
      boost::asio::read(socket, boost::asio::buffer(header));
      std::size_t length = static_cast<std::uint8_t>(header[0]) | (static_cast<std::uint8_t>(header[1]) << 8);
      std::uint16_t got = static_cast<std::uint8_t>(header[2]) | (static_cast<std::uint8_t>(header[3]) << 8);
      payload.resize(length);
      if (length > 0) boost::asio::read(socket, boost::asio::buffer(payload));
      ++frames;
      if (got == type) {
        ++seen;
      } else if (got == 9230) {
        auto inner = unpack_compressed_container(payload, 65535);
        if (inner && !inner->empty() && inner->back().message_type == type) ++seen;
      }
    }
    return frames;
  }

  registry::TerminalEgress& egress(std::size_t index) { return egresses_.at(index); }
  std::size_t logged_in() const { return logged_in_.load(); }
  void wait_logged_in(std::size_t count) {
    while (logged_in_.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  static runtime::Awaitable<void> run(ConnectionHandoff handoff) {
    (void)co_await serve_client_session(std::move(handoff));
  }

  void execute(runtime::QueueReceiver<SessionCommand>& receiver) {
    for (;;) {
      auto command = receiver.blocking_receive();
      if (!command) return;
      if (command->kind == Kind::RegisteredLogin && command->login) {
        {
          std::lock_guard lock(mutex_);
          egresses_.push_back(command->login->egress);
        }
        session_command::LoginAccepted accepted;
        accepted.session_key = registry::SessionKey{registry::SessionId::random(), 1};
        accepted.user_name = "bench";
        accepted.share_session = shares_->open_session(logged_in_.load());
        (void)command->login->reply.send(std::move(accepted));
        ++logged_in_;
      }
    }
  }

  std::size_t search_results_;
  std::unique_ptr<runtime::Scheduler> scheduler_;
  // After the scheduler, so that it goes first: its writer runs on the
  // scheduler's blocking pool.
  std::optional<BenchShares> shares_;
  std::optional<runtime::WatchSender<bool>> stop_;
  std::optional<runtime::WatchReceiver<bool>> stop_receiver_;
  std::shared_ptr<QueueExecutor> executor_;
  std::shared_ptr<session_command::CommandDispatch> dispatch_;
  SessionValues values_;
  // Shared by every session, as a listener's are.
  SharedServices services_;
  boost::asio::io_context io_;
  std::deque<boost::asio::ip::tcp::socket> clients_;
  std::mutex mutex_;
  std::deque<registry::TerminalEgress> egresses_;
  std::atomic<std::size_t> logged_in_{0};
  std::thread executor_thread_;
};

// Frames handled per second on one session: a burst of 1,000 messages, then
// a 215 whose answer marks the end of the burst.
void BM_SessionDispatch(benchmark::State& state) {
  const std::uint16_t type = static_cast<std::uint16_t>(state.range(0));
  Bench bench;
  auto& client = bench.open();
  bench.wait_logged_in(1);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += frame_text(type, type == 205 ? "bob hello there" : "ping");
  burst += frame_text(215, "");
  for (auto _ : state) {
    Bench::write(client, burst);
    Bench::read_until(client, 217);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SessionDispatch)->Arg(4)->Arg(205)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 queued plain items of one 100-byte frame each, written to one session.
void BM_SessionWritesQueuedItems(benchmark::State& state) {
  Bench bench;
  auto& client = bench.open();
  bench.wait_logged_in(1);
  auto item_frame = SharedBytes::copy_of(frame_text(404, std::string(96, 'n')));
  for (auto _ : state) {
    std::thread pusher([&] {
      for (int i = 0; i < 10'000; ++i) {
        while (registry::push_outbound(bench.egress(0), registry::FramesItem{{item_frame}}) !=
               registry::PushOutcome::Queued) {
          std::this_thread::yield();
        }
      }
    });
    Bench::read_until(client, 404, 10'000);
    pusher.join();
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
  state.SetBytesProcessed(state.iterations() * 10'000 * 100);
}
BENCHMARK(BM_SessionWritesQueuedItems)->UseRealTime()->Unit(benchmark::kMillisecond);

// A search answered by 1,000 result frames and their end, without (0) and
// with (1) compression.
void BM_SessionResultStream(benchmark::State& state) {
  const bool compression = state.range(0) != 0;
  Bench bench(1 << 22, 1000);
  auto& client = bench.open(compression);
  bench.wait_logged_in(1);
  auto search = frame_text(200, "FILENAME CONTAINS \"song\"");
  std::size_t frames = 0;
  for (auto _ : state) {
    Bench::write(client, search);
    frames = Bench::read_until(client, 202);
  }
  state.counters["frames_on_wire"] = static_cast<double>(frames);
  state.SetItemsProcessed(state.iterations() * 1001);
}
BENCHMARK(BM_SessionResultStream)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Grouped delivery to 10,000 terminals, three deliveries each, in the order
// A, B, ..., A, B, ..., A, B, ...
void BM_DeliverGroupedFrames(benchmark::State& state) {
  constexpr int kTerminals = 10'000;
  std::vector<registry::TerminalEgress> egresses;
  std::vector<registry::OutboundReceiver> receivers;
  std::vector<registry::CloseSignal> signals;
  for (int i = 0; i < kTerminals; ++i) {
    auto [egress, receiver, egress_close, egress_closed] = registry::make_terminal_egress(1 << 16);
    egresses.push_back(std::move(egress));
    receivers.push_back(std::move(receiver));
    signals.push_back(runtime::make_watch(false).first);
  }
  auto frame = SharedBytes::copy_of(frame_text(406, "#music alice 3 4"));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<registry::TerminalDelivery> batch;
    batch.reserve(3 * kTerminals);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kTerminals; ++i) {
        registry::SessionKey key;
        key.generation = static_cast<std::uint64_t>(i);
        batch.push_back({key, egresses[i], signals[i], {frame}});
      }
    }
    state.ResumeTiming();
    auto counters = registry::deliver_grouped_frames(std::move(batch));
    benchmark::DoNotOptimize(counters);
    state.PauseTiming();
    for (auto& receiver : receivers) (void)receiver.try_receive();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 3 * kTerminals);
}
BENCHMARK(BM_DeliverGroupedFrames)->Unit(benchmark::kMillisecond);

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Resident memory per idle logged-in session with `range(0)` sessions open
// (two sockets each: the process's descriptor limit bounds the count).
void BM_IdleSessionMemory(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Bench bench(65539);
    auto before = resident_bytes();
    for (std::size_t i = 0; i < sessions; ++i) bench.open();
    bench.wait_logged_in(sessions);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto after = resident_bytes();
    state.counters["rss_per_session_bytes"] = static_cast<double>(after - before) / static_cast<double>(sessions);
  }
}
BENCHMARK(BM_IdleSessionMemory)->Arg(1000)->Arg(9000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellix::session

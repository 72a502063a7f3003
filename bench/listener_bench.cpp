// The OpenNap listener under load: connections accepted and classified per
// second on loopback with 100 concurrent connectors, plain and with a
// STARTTLS switch to TLS 1.3, and event-loop commands per second to a no-op
// executor with 1, 2 and 4 handler slots and 1,000 sending sessions.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "session_command/command_dispatch.h"
#include "listener/listener.h"
#include "open_nap_tls/self_signed.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"

namespace brellix::listener {
namespace {

std::string frame(std::uint16_t type, std::string_view payload) {
  std::string bytes{static_cast<char>(payload.size() & 0xff), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(type & 0xff), static_cast<char>(type >> 8)};
  bytes.append(payload);
  return bytes;
}

bool recv_exact(int fd, char* into, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool read_frame(int fd) {
  char header[4];
  if (!recv_exact(fd, header, 4)) return false;
  std::size_t length = static_cast<unsigned char>(header[0]) | (static_cast<unsigned char>(header[1]) << 8);
  std::string payload(length, '\0');
  return length == 0 || recv_exact(fd, payload.data(), length);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes each classified connection at once.
class ClosingRunner final : public ClientSessionRunner {
 public:
  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    handoff.stream->close();
    co_return session::close::PeerClosed;
  }
};

struct Server {
  runtime::Scheduler scheduler{[] {
    runtime::Scheduler::Options options;
    options.worker_threads = 4;
    return options;
  }()};
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("brellix-bench-listener-" + std::to_string(::getpid()));
  std::optional<runtime::WatchSender<bool>> stop;
  std::future<std::expected<void, runtime::RunError>> done;
  std::uint16_t port = 0;

  Server() {
    std::filesystem::create_directories(root);
    auto database = persistence::open_and_migrate_main_database(root / "main.sqlite");
    auto certificate = open_nap_tls::load_or_create_self_signed_certificate(*database, 1'800'000'000);
    auto resolver = std::make_shared<open_nap_tls::OpenNapResolver>(
        std::move(*certificate), std::make_shared<open_nap_tls::AdminCertificateState>());

    ListenerContext context;
    context.connection.clock = &scheduler.clock();
    context.connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(10'000);
    context.connection.runner = std::make_shared<ClosingRunner>();
    context.connection.tls = open_nap_tls::build_client_tls_config(resolver, true);
    context.connection.unix_now = [] { return std::int64_t{1'800'000'000}; };
    context.handler_slots = 4;
    auto acceptor = bind_listener_socket(scheduler.executor(), {settings::IpAddress::v4(127, 0, 0, 1), 0});
    port = acceptor->local_endpoint().port();
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    stop.emplace(stop_tx);
    auto state = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto task = run_listener(std::move(*acceptor), {settings::IpAddress::v4(127, 0, 0, 1), port}, std::move(context),
                             std::move(stop_tx), std::move(stop_rx), state);
    done = std::async(std::launch::async, [this, task = std::move(task)]() mutable {
      return scheduler.block_on(std::move(task));
    });
  }

  ~Server() {
    stop->send(true);
    done.wait();
    std::filesystem::remove_all(root);
  }
};

bool plain_client(std::uint16_t port) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string login = frame(2, "alice pw 6699 client 3");
  (void)::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  char byte;
  bool closed = ::recv(fd, &byte, 1, 0) <= 0;
  ::close(fd);
  return closed;
}

bool starttls_client(std::uint16_t port, SSL_CTX* context) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::string offer = frame(9200, "1 9210 9203") + frame(9210, "");
  std::string only_offer = offer.substr(0, offer.size() - 4);
  (void)::send(fd, only_offer.data(), only_offer.size(), MSG_NOSIGNAL);
  bool ok = read_frame(fd);
  std::string request = frame(9210, "");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ok = ok && read_frame(fd);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  ok = ok && SSL_connect(ssl) == 1;
  SSL_free(ssl);
  ::close(fd);
  return ok;
}

// Connections per second: 100 connector threads, 5 connections each per iteration.
void BM_AcceptAndClassify(benchmark::State& state) {
  static std::unique_ptr<Server> server;
  if (!server) server = std::make_unique<Server>();
  const bool tls = state.range(0) == 1;
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  constexpr int kConnectors = 100;
  constexpr int kEach = 5;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> connectors;
    connectors.reserve(kConnectors);
    for (int i = 0; i < kConnectors; ++i) {
      connectors.emplace_back([&] {
        for (int k = 0; k < kEach; ++k) {
          bool ok = tls ? starttls_client(server->port, client_context) : plain_client(server->port);
          if (!ok) failures.fetch_add(1);
        }
      });
    }
    for (auto& connector : connectors) connector.join();
  }
  SSL_CTX_free(client_context);
  state.SetItemsProcessed(state.iterations() * kConnectors * kEach);
  state.counters["failures"] = failures.load();
  state.SetLabel(tls ? "starttls" : "plain");
}
BENCHMARK(BM_AcceptAndClassify)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ends every command with nothing to say.
class NoOpExecutor final : public session_command::CommandExecutor {
 public:
  runtime::Awaitable<session_command::CommandEnd> execute_session_command(session_command::SessionCommand) override {
    co_return session_command::CommandOutcome::Done;
  }
};

runtime::Awaitable<void> direct_session(std::shared_ptr<session_command::CommandDispatch> dispatch, int commands,
                                        std::shared_ptr<std::atomic<int>> remaining,
                                        std::shared_ptr<runtime::OneshotSender<bool>> all_done) {
  for (int i = 0; i < commands; ++i) {
    session_command::SessionCommand command;
    command.kind = session_command::SessionCommandKind::ClientMessage;
    auto executor = dispatch->in_place_executor();
    if (!executor) break;
    auto end = co_await (*executor)->execute_session_command(std::move(command));
    benchmark::DoNotOptimize(end);
  }
  if (remaining->fetch_sub(1) == 1) (void)all_done->send(true);
}

// Commands per second through the listener's dispatch: 1,000 sessions, 10
// commands each per iteration, each command run in place in its session's
// task on its own worker.
void BM_DirectDispatchCommands(benchmark::State& state) {
  runtime::Scheduler::Options options;
  options.worker_threads = 4;
  runtime::Scheduler scheduler(options);
  constexpr int kSessions = 1'000;
  constexpr int kCommands = 10;
  auto executor = std::make_shared<NoOpExecutor>();
  auto workers = scheduler.workers();
  for (auto _ : state) {
    auto dispatch = std::make_shared<session_command::CommandDispatch>(executor, 4);
    auto remaining = std::make_shared<std::atomic<int>>(kSessions);
    auto [done_tx, done_rx] = runtime::make_oneshot<bool>();
    auto all_done = std::make_shared<runtime::OneshotSender<bool>>(std::move(done_tx));
    for (int i = 0; i < kSessions; ++i) {
      boost::asio::co_spawn(boost::asio::make_strand(workers->next()),
                            direct_session(dispatch, kCommands, remaining, all_done), boost::asio::detached);
    }
    (void)done_rx.blocking_receive();
  }
  state.SetItemsProcessed(state.iterations() * kSessions * kCommands);
}
BENCHMARK(BM_DirectDispatchCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix::listener

#include "listener/listener.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <array>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_executor.h"
#include "listener/listener_registry.h"
#include "listener/listener_setup.h"
#include "listener/operation_source.h"
#include "loopback.h"
#include "settings/store/settings_control.h"
#include "testkit/loopback_port.h"
#include "testkit/manual_clock.h"
#include "testkit/peer_addresses.h"
#include "testkit/wait.h"
#include "server/listener/permit_pool_testing.h"
#include "server/listener/prelogin_cap_testing.h"

namespace brellix::listener {
namespace {

using namespace testing;

// Holds each client session until the client closes or the listener stops.
class HoldingRunner final : public ClientSessionRunner {
 public:
  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    {
      std::lock_guard lock(threads_mutex);
      threads.push_back(std::this_thread::get_id());
    }
    sessions.fetch_add(1);
    if (throw_inside) throw std::runtime_error("runner failed");
    session::ClientStream* stream = handoff.stream.get();
    bool done = false;
    session::SessionCloseReason reason = session::close::PeerClosed;
    while (!done) {
      auto buffer = std::make_shared<std::array<std::byte, 256>>();
      OperationSource<bool> read([stream, buffer](OperationSource<bool>::Done finished) {
        stream->start_read(*buffer, [buffer, finished](const boost::system::error_code& error, std::size_t) {
          finished(!error);
        });
      });
      runtime::WatchReceiver<bool>* stop = &handoff.stop;
      auto stopped = runtime::branch(handoff.stop.changed_source(),
                                     [stop](std::expected<void, runtime::WatchError> change) -> std::optional<int> {
                                       if (!change || stop->borrow()) return 0;
                                       return std::nullopt;
                                     });
      auto got = runtime::branch(std::move(read), [](bool more) -> std::optional<int> { return more ? 1 : 2; });
      auto wait = runtime::select(std::move(stopped), std::move(got));
      int outcome = co_await std::move(wait);
      if (outcome == 0) reason = session::close::Shutdown;
      done = outcome != 1;
    }
    stream->close();
    ended.fetch_add(1);
    co_return reason;
  }

  std::atomic<int> sessions{0};
  std::atomic<int> ended{0};
  std::atomic<bool> throw_inside{false};  // set by the test thread, read by the sessions
  std::mutex threads_mutex;
  std::vector<std::thread::id> threads;  // the thread each session started on, in order; guarded by threads_mutex
};

class ListenerTest : public ::testing::Test {
 protected:
  struct Running {
    StateCell state;
    std::optional<runtime::WatchSender<bool>> stop;
    std::future<std::expected<void, runtime::RunError>> done;
    std::uint16_t port = 0;
  };

  static runtime::Scheduler::Options options() {
    runtime::Scheduler::Options o;
    o.worker_threads = 4;
    return o;
  }

  ListenerContext context() {
    ListenerContext c;
    c.connection.clock = &scheduler_.clock();
    c.connection.login_timeout_millis = std::make_shared<std::atomic<std::uint64_t>>(5'000);
    c.connection.runner = runner_;
    c.executor = executor_;
    c.handler_slots = 2;
    return c;
  }

  // `before_start` runs once the socket listens, before the listener's task
  // does: a client it connects waits in the backlog.
  Running spawn(ListenerContext c, const std::function<void(std::uint16_t)>& before_start = {},
                settings::SocketEndpoint bound = loopback()) {
    Running running;
    auto acceptor = bind_listener_socket(scheduler_.executor(), bound);
    EXPECT_TRUE(acceptor);
    running.port = port_of(*acceptor);
    if (before_start) before_start(running.port);
    running.state = std::make_shared<std::atomic<std::uint8_t>>(0);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    running.stop.emplace(stop_tx);
    auto task = run_listener(std::move(*acceptor), loopback(running.port), std::move(c), std::move(stop_tx),
                             std::move(stop_rx), running.state);
    running.done = std::async(std::launch::async, [this, task = std::move(task)]() mutable {
      return scheduler_.block_on(std::move(task));
    });
    return running;
  }

  ListenerState state_of(const Running& running) { return static_cast<ListenerState>(running.state->load()); }

  bool ended(Running& running) { return running.done.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

  // A client that logs in far enough to reach the session runner.
  int session_client(std::uint16_t port) {
    int fd = connect_client(port);
    send_all(fd, frame(2, "alice pw 6699 client 3"));
    return fd;
  }

  runtime::Scheduler scheduler_{options()};
  std::shared_ptr<HoldingRunner> runner_ = std::make_shared<HoldingRunner>();
  std::shared_ptr<FakeExecutor> executor_ = std::make_shared<FakeExecutor>();
};

TEST_F(ListenerTest, ConnectionsBeyondThePermitsAreRefusedAndReportedAsKind90) {
  auto c = context();
  c.permits = *ConnectionPermitPool::create(1);
  auto permits = c.permits;
  auto open = c.open_connections;
  auto listener = spawn(c);

  int first = session_client(listener.port);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 1; }));
  int second = connect_client(listener.port);
  EXPECT_TRUE(closed_by_peer(second));
  // Counted before the close, on the accept loop itself: no command runs for it.
  EXPECT_EQ(permits->refused_connections(), 1u);
  EXPECT_TRUE(executor_->started().empty());
  EXPECT_EQ(open->load(), 1u);

  ::close(first);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return open->load() == 0 && permits->available_permits() == 1; }));
  int third = session_client(listener.port);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 2; }));

  // Raising the capacity admits a second client at once.
  permits->resize(2);
  int fourth = session_client(listener.port);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 3; }));
  EXPECT_EQ(permits->refused_connections(), 1u);

  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  EXPECT_EQ(state_of(listener), ListenerState::Stopped);
  for (int fd : {second, third, fourth}) ::close(fd);
}

// Classification hands the client session back to the connection task: the
// connection's place under the cap on connections not yet logged in stays
// taken while the session runs, and goes back when it ends.
TEST_F(ListenerTest, ASessionKeepsItsPlaceUnderThePreloginCapUntilItEnds) {
  auto c = context();
  auto cap = std::make_shared<PreloginCap>([] { return std::uint64_t{1}; });
  c.prelogin = cap;
  auto listener = spawn(c);
  const auto client = *brellix::testing::session_address("127.0.0.1", 0);

  ::testing::internal::CaptureStderr();  // the refusal's event line
  int first = session_client(listener.port);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 1; }));
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 1u);
  int second = connect_client(listener.port);
  EXPECT_TRUE(closed_by_peer(second));
  EXPECT_EQ(PreloginCapTesting::refused(*cap), 1u);
  EXPECT_EQ(runner_->sessions.load(), 1);

  ::close(first);
  ASSERT_TRUE(brellix::testing::wait_until(
      [&] { return runner_->ended == 1 && PreloginCapTesting::held(*cap, client) == 0; }));
  int third = session_client(listener.port);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 2; }));
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 1u);

  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  EXPECT_EQ(PreloginCapTesting::held(*cap, client), 0u);
  (void)::testing::internal::GetCapturedStderr();
  for (int fd : {second, third}) ::close(fd);
}

TEST_F(ListenerTest, StoppingWhileServingEndsEverySessionBeforeTheStateTurnsStopped) {
  auto listener = spawn(context());
  int a = session_client(listener.port);
  int b = session_client(listener.port);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 2; }));
  EXPECT_EQ(state_of(listener), ListenerState::Listening);
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  EXPECT_EQ(runner_->ended.load(), 2);
  EXPECT_EQ(state_of(listener), ListenerState::Stopped);
  EXPECT_EQ(connect_client(listener.port), -1);  // no longer accepting
  ::close(a);
  ::close(b);
}

// Connections that wait together are taken in bursts of bounded size: more
// than one burst of them all reach a session, and the stop still ends each.
TEST_F(ListenerTest, ConnectionsArrivingTogetherBeyondOneBurstAreAllServed) {
  auto listener = spawn(context());
  std::vector<int> clients;
  for (int i = 0; i < 150; ++i) clients.push_back(session_client(listener.port));
  EXPECT_TRUE(std::ranges::all_of(clients, [](int fd) { return fd >= 0; }));
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 150; }));
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  EXPECT_EQ(runner_->ended.load(), 150);
  for (int fd : clients) ::close(fd);
}

// Connections that arrive one at a time are spread over the workers in
// turn, whatever their number: an accept that finds nothing waiting takes no
// turn. Two workers is the case where one turn too many per connection sent
// every connection to the same worker.
TEST_F(ListenerTest, ConnectionsArrivingOneAtATimeAlternateBetweenTwoWorkers) {
  runtime::Scheduler::Options two_workers;
  two_workers.worker_threads = 2;
  runtime::Scheduler sessions_scheduler(two_workers);
  auto c = context();
  c.workers = sessions_scheduler.workers();
  auto listener = spawn(std::move(c));
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(session_client(listener.port));
    ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == i + 1; }));
  }
  std::vector<std::thread::id> threads;
  {
    std::lock_guard lock(runner_->threads_mutex);
    threads = runner_->threads;
  }
  ASSERT_EQ(threads.size(), 6u);
  for (std::size_t i = 1; i < threads.size(); ++i) EXPECT_NE(threads[i], threads[i - 1]) << "session " << i;
  EXPECT_EQ(threads[0], threads[2]);
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  for (int fd : clients) ::close(fd);
}

TEST_F(ListenerTest, PerConnectionAcceptErrorsAreSkippedShortagesPauseAndOthersFailTheEndpoint) {
  auto faults = std::make_shared<std::vector<int>>(std::vector<int>{ECONNRESET, EPROTO, EMFILE, ENFILE, 0, EINVAL});
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto c = context();
  c.accept_fault = [faults, next]() -> std::optional<boost::system::error_code> {
    std::size_t i = next->fetch_add(1);
    if (i >= faults->size() || (*faults)[i] == 0) return std::nullopt;
    return boost::system::error_code((*faults)[i], boost::system::system_category());
  };
  ::testing::internal::CaptureStderr();
  auto listener = spawn(c);
  for (int i = 0; i < 4; ++i) {
    int fd = connect_client(listener.port);
    EXPECT_TRUE(closed_by_peer(fd)) << i;
    ::close(fd);
    EXPECT_EQ(state_of(listener), ListenerState::Listening) << i;
  }
  int served = session_client(listener.port);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 1; }));
  int last = connect_client(listener.port);  // EINVAL: permanent
  ASSERT_TRUE(ended(listener));
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state_of(listener), ListenerState::Failed);
  EXPECT_EQ(status_text(state_of(listener)), "error");
  EXPECT_EQ(lines, "BRELLIX_LISTENER_ACCEPT_PAUSED error=Too many open files\n");
  ::close(served);
  ::close(last);
}

TEST_F(ListenerTest, ASocketWithoutKeepaliveIsClosedAndLoggedAndAcceptingGoesOn) {
  auto c = context();
  c.keepalive.time_secs = 0;  // TCP_KEEPIDLE refuses 0
  ::testing::internal::CaptureStderr();
  auto listener = spawn(c);
  int fd = connect_client(listener.port);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  EXPECT_TRUE(closed_by_peer(fd));
  int again = connect_client(listener.port);
  EXPECT_TRUE(closed_by_peer(again));
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
            "BRELLIX_ACCEPTED_SOCKET_REJECTED operation=keepalive peer=127.0.0.1:" +
                std::to_string(ntohs(local.sin_port)) + " error=Invalid argument\n");
  EXPECT_EQ(state_of(listener), ListenerState::Stopped);
  EXPECT_EQ(runner_->sessions, 0);
  ::close(fd);
  ::close(again);
}

// What the server side of each connection looked like when its session
// started: the accepted socket's options and flags, and the peer handed on.
class SocketRecorder final : public ClientSessionRunner {
 public:
  struct Seen {
    int keepalive = -1;
    int keep_idle = -1;
    int keep_interval = -1;
    int no_delay = -1;
    bool non_blocking = false;
    bool close_on_exec = false;
    std::optional<session_command::PeerAddress> peer;
    std::optional<session_command::PeerAddress> local;
  };

  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    const int fd = handoff.stream->direct_write_socket();
    Seen seen;
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t length = sizeof value;
      return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
    };
    seen.keepalive = option(SOL_SOCKET, SO_KEEPALIVE);
    seen.keep_idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
    seen.keep_interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
    seen.no_delay = option(IPPROTO_TCP, TCP_NODELAY);
    seen.non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
    seen.close_on_exec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    seen.peer = handoff.peer;
    seen.local = handoff.local;
    {
      std::lock_guard lock(mutex);
      sessions.push_back(seen);
    }
    handoff.stream->close();
    co_return session::close::PeerClosed;
  }

  std::mutex mutex;
  std::vector<Seen> sessions;  // guarded by mutex
};

// The options are set on the listening socket once; every accepted socket
// must still carry them, the one whose handshake completed before the
// listener's task began as much as one that came later, and each session
// learns its peer from the accept.
TEST_F(ListenerTest, EveryAcceptedSocketCarriesItsOptionsAndItsPeer) {
  auto c = context();
  c.keepalive = settings::TcpKeepaliveSettings{41, 7};
  auto recorder = std::make_shared<SocketRecorder>();
  c.connection.runner = recorder;
  std::vector<int> clients;
  auto session_count = [&] {
    std::lock_guard lock(recorder->mutex);
    return recorder->sessions.size();
  };
  auto listener = spawn(c, [&](std::uint16_t port) { clients.push_back(session_client(port)); });
  ASSERT_TRUE(brellix::testing::wait_until([&] { return session_count() == 1; }));
  clients.push_back(session_client(listener.port));
  ASSERT_TRUE(brellix::testing::wait_until([&] { return session_count() == 2; }));
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  std::lock_guard lock(recorder->mutex);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(clients[i], reinterpret_cast<sockaddr*>(&local), &length);
    const auto& seen = recorder->sessions[i];
    EXPECT_EQ(seen.keepalive, 1) << i;
    EXPECT_EQ(seen.keep_idle, 41) << i;
    EXPECT_EQ(seen.keep_interval, 7) << i;
    EXPECT_EQ(seen.no_delay, 1) << i;
    EXPECT_TRUE(seen.non_blocking) << i;
    EXPECT_TRUE(seen.close_on_exec) << i;
    ASSERT_TRUE(seen.peer) << i;
    EXPECT_EQ(seen.peer->ip_text(), "127.0.0.1") << i;
    EXPECT_EQ(seen.peer->port, ntohs(local.sin_port)) << i;
    // Bound to one address, the listener knows every connection's own end.
    ASSERT_TRUE(seen.local) << i;
    EXPECT_EQ(seen.local->ip_text(), "127.0.0.1") << i;
    EXPECT_EQ(seen.local->port, listener.port) << i;
    ::close(clients[i]);
  }
}

// A listener on the wildcard address cannot tell which of the machine's
// addresses a client reached: its connections' local address is left to
// be asked of each socket, never taken to be the wildcard.
TEST_F(ListenerTest, AWildcardListenerLeavesTheLocalAddressToTheSocket) {
  auto c = context();
  auto recorder = std::make_shared<SocketRecorder>();
  c.connection.runner = recorder;
  auto listener = spawn(c, {}, settings::SocketEndpoint{settings::IpAddress::v4(0, 0, 0, 0), 0});
  int client = session_client(listener.port);
  ASSERT_TRUE(brellix::testing::wait_until([&] {
    std::lock_guard lock(recorder->mutex);
    return recorder->sessions.size() == 1;
  }));
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  std::lock_guard lock(recorder->mutex);
  EXPECT_FALSE(recorder->sessions[0].local);
  ::close(client);
}

// More connections than one wake-up takes are waiting when the listener's
// task begins, and no more come: the ones left over must still be taken
// (their arrival was reported before the wait for them began).
TEST_F(ListenerTest, ConnectionsLeftWaitingAfterABurstAreStillAccepted) {
  auto c = context();
  auto recorder = std::make_shared<SocketRecorder>();
  c.connection.runner = recorder;
  constexpr int kWaiting = 150;  // more than two bursts
  std::vector<int> clients;
  auto listener = spawn(c, [&](std::uint16_t port) {
    for (int i = 0; i < kWaiting; ++i) clients.push_back(session_client(port));
  });
  EXPECT_TRUE(brellix::testing::wait_until([&] {
    std::lock_guard lock(recorder->mutex);
    return recorder->sessions.size() == kWaiting;
  }));
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  for (int fd : clients) ::close(fd);
}

// Answers each read with two one-byte writes, the second once the first is
// done, as a session sends a search's results and then the end of them.
class TwoWriteReplier final : public ClientSessionRunner {
 public:
  runtime::Awaitable<session::SessionCloseReason> run(session::ConnectionHandoff handoff) override {
    session::ClientStream* stream = handoff.stream.get();
    auto buffer = std::make_shared<std::array<std::byte, 64>>();
    static const std::array<std::uint8_t, 1> kFirst{'a'};
    static const std::array<std::uint8_t, 1> kSecond{'b'};
    bool open = true;
    while (open) {
      OperationSource<bool> read([stream, buffer](OperationSource<bool>::Done finished) {
        stream->start_read(*buffer, [finished](const boost::system::error_code& error, std::size_t) {
          finished(!error);
        });
      });
      auto reading = runtime::wait_for(std::move(read));
      open = co_await std::move(reading);
      for (const auto* bytes : {&kFirst, &kSecond}) {
        if (!open) break;
        OperationSource<bool> write([stream, bytes](OperationSource<bool>::Done finished) {
          stream->start_write(*bytes, [finished](const boost::system::error_code& error, std::size_t) {
            finished(!error);
          });
        });
        auto writing = runtime::wait_for(std::move(write));
        open = co_await std::move(writing);
      }
    }
    stream->close();
    co_return session::close::PeerClosed;
  }
};

// Without TCP_NODELAY the second write waits for the client's delayed
// acknowledgement of the first (about 40 ms on Linux) once the exchange has
// settled into request and reply.
TEST_F(ListenerTest, AReplyOfTwoSmallWritesReachesTheClientWithoutWaitingForAnAcknowledgement) {
  auto c = context();
  c.connection.runner = std::make_shared<TwoWriteReplier>();
  auto listener = spawn(c);
  int fd = session_client(listener.port);
  std::vector<double> rounds;
  for (int i = 0; i < 30; ++i) {
    auto asked = std::chrono::steady_clock::now();
    send_all(fd, "?");
    char reply[2];
    ASSERT_TRUE(recv_exact(fd, reply, sizeof reply)) << i;
    EXPECT_EQ(std::string_view(reply, 2), "ab");
    rounds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  }
  std::sort(rounds.begin(), rounds.end());
  EXPECT_LT(rounds[rounds.size() / 2], 20.0) << "median round trip in ms";
  ::close(fd);
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
}

TEST_F(ListenerTest, AnExceptionInOneConnectionClosesOnlyThatConnection) {
  runner_->throw_inside = true;
  ::testing::internal::CaptureStderr();
  auto listener = spawn(context());
  int first = session_client(listener.port);
  EXPECT_TRUE(closed_by_peer(first));
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 1; }));
  runner_->throw_inside = false;
  int second = session_client(listener.port);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 2; }));
  EXPECT_EQ(state_of(listener), ListenerState::Listening);
  ::close(second);
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("BRELLIX_LISTENER_CONNECTION_FAILED peer=127.0.0.1:"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" error=runner failed\n"), std::string::npos) << lines;
  EXPECT_EQ(state_of(listener), ListenerState::Stopped);
  ::close(first);
}

// Resizing from another thread while connections come and go: every client
// is either served or refused, and once all have left the pool holds its
// final capacity again.
TEST_F(ListenerTest, ResizingWhileAcceptingKeepsThePermitsConsistent) {
  auto c = context();
  c.permits = *ConnectionPermitPool::create(2);
  auto permits = c.permits;
  auto listener = spawn(c);
  std::atomic<bool> done{false};
  std::thread resizer([&] {
    std::uint64_t capacity = 1;
    while (!done) {
      permits->resize(capacity);
      capacity = capacity % 4 + 1;
      // Real time on purpose: the resizes must spread over the connections
      // coming and going, the race the case is about (every 200 us).
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    permits->resize(3);
  });
  constexpr int kClients = 60;
  for (int i = 0; i < kClients; ++i) {
    int fd = session_client(listener.port);
    ::close(fd);
  }
  done = true;
  resizer.join();
  ASSERT_TRUE(brellix::testing::wait_until([&] {
    return runner_->ended.load() + static_cast<int>(permits->refused_connections()) == kClients;
  }));
  EXPECT_TRUE(brellix::testing::wait_until([&] { return permits->available_permits() == 3; }));
  EXPECT_EQ(ConnectionPermitPoolTesting::capacity(*permits), 3u);
  listener.stop->send(true);
  ASSERT_TRUE(ended(listener));
  EXPECT_EQ(state_of(listener), ListenerState::Stopped);
}

TEST(ConnectionPermitPool, ResizesBothWaysWithoutClosingAnyone) {
  EXPECT_EQ(*ConnectionPermitPool::create(0), nullptr);
  auto too_large = ConnectionPermitPool::create(std::uint64_t{1} << 61);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().requested, std::uint64_t{1} << 61);
  EXPECT_EQ(too_large.error().largest, ConnectionPermitPool::kLargestCapacity);

  auto pool = *ConnectionPermitPool::create(2);
  auto a = pool->try_acquire();
  auto b = pool->try_acquire();
  ASSERT_TRUE(a && b);
  pool->resize(1);  // lower than the open count: nobody is closed
  EXPECT_EQ(ConnectionPermitPoolTesting::capacity(*pool), 1u);
  EXPECT_FALSE(pool->try_acquire());
  a.reset();  // absorbed by the shrink
  EXPECT_FALSE(pool->try_acquire());
  b.reset();
  auto c = pool->try_acquire();
  EXPECT_TRUE(c);
  EXPECT_FALSE(pool->try_acquire());

  pool->resize(3);  // raising admits at once
  auto d = pool->try_acquire();
  auto e = pool->try_acquire();
  EXPECT_TRUE(d && e);
  EXPECT_FALSE(pool->try_acquire());
  pool->resize(0);  // ignored
  EXPECT_EQ(ConnectionPermitPoolTesting::capacity(*pool), 3u);
  EXPECT_EQ(pool->close_gate()->capacity(), 3u);
}

TEST(ConnectionPermitPool, SettingsPublicationResizesThePoolAndRefreshesTheCells) {
  settings::OpenNapSettingsRecord record;
  settings::OpenNapSettingsControl control(record);
  auto pool = *ConnectionPermitPool::create(4);
  auto timeout = std::make_shared<std::atomic<std::uint64_t>>(1'000);
  auto tls = std::make_shared<std::atomic<bool>>(true);
  connect_settings_links(control, pool, timeout, tls);

  settings::OpenNapSettings published;
  published.max_sessions = 2;
  published.login_timeout = settings::LoginTimeout{3, 500'000'000};
  settings::publish_settings_links(control, published);
  EXPECT_EQ(ConnectionPermitPoolTesting::capacity(*pool), 2u);
  EXPECT_EQ(timeout->load(), 3'500u);
  published.login_timeout = settings::LoginTimeout{};  // zero is never stored
  settings::publish_settings_links(control, published);
  EXPECT_EQ(timeout->load(), 3'500u);

  (**control.open_nap_tls_link.lock())(false);
  EXPECT_FALSE(tls->load());
}

TEST_F(ListenerTest, TheRegistryStartsStopsAndReplacesEndpoints) {
  // Both ports stay this process's own, so the registry's later binds find
  // them free once `held` is closed.
  auto busy = loopback(brellix::testing::free_loopback_port());
  auto held = bind_listener_socket(scheduler_.executor(), busy);
  ASSERT_TRUE(held);
  auto free_endpoint = loopback(brellix::testing::free_loopback_port());

  ListenerRegistry registry(scheduler_.executor(), context());
  EXPECT_FALSE(registry.start(busy));
  EXPECT_TRUE(registry.start(free_endpoint));
  EXPECT_TRUE(registry.start(free_endpoint));  // already running: left as it is
  auto statuses = registry.statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].state, "error");
  EXPECT_EQ(statuses[0].error_code, std::optional<std::string>("OPENNAP_BIND_FAILED"));
  EXPECT_EQ(statuses[1].state, "listening");
  EXPECT_FALSE(statuses[1].error_code);
  EXPECT_EQ(registry.running_listeners(), 1u);

  int client = session_client(free_endpoint.port);
  ASSERT_TRUE(brellix::testing::wait_until([&] { return runner_->sessions == 1; }));

  // Replacing: the old endpoint stops (its session with it), a new one starts.
  held->close();
  auto replaced = scheduler_.block_on(registry.replace({busy}, std::chrono::seconds(5)));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(runner_->ended.load(), 1);
  EXPECT_TRUE(brellix::testing::wait_until([&] { return registry.running_listeners() == 1; }));
  statuses = registry.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].endpoint, busy);
  EXPECT_EQ(statuses[0].state, "listening");
  EXPECT_EQ(connect_client(free_endpoint.port), -1);

  registry.shut_down();
  auto all = scheduler_.block_on(registry.wait_stopped(std::chrono::seconds(5)));
  ASSERT_TRUE(all);
  EXPECT_TRUE(*all);
  statuses = registry.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].endpoint, busy);
  EXPECT_EQ(statuses[0].state, "stopped");
  EXPECT_EQ(registry.running_listeners(), 0u);
  auto stopped_again = scheduler_.block_on(registry.stop(busy, std::chrono::seconds(1)));
  ASSERT_TRUE(stopped_again);
  EXPECT_TRUE(*stopped_again);
  EXPECT_TRUE(registry.statuses().empty());
  ::close(client);
}

TEST(ListenerSetup, TheContextFollowsTheLoadedSettings) {
  brellix::testing::ManualClock clock;
  settings::OpenNapSettings loaded;
  loaded.max_sessions = 3;
  loaded.max_payload = 4'000;
  loaded.login_timeout = settings::LoginTimeout{2, 250'000'000};
  loaded.tcp_keepalive = settings::TcpKeepaliveSettings{30, 5};
  loaded.open_nap_tls_enabled = false;
  auto context = make_listener_context(loaded, clock, 6);
  ASSERT_TRUE(context);
  EXPECT_EQ(ConnectionPermitPoolTesting::capacity(*context->permits), 3u);
  EXPECT_EQ(context->connection.close_gate, context->permits->close_gate());
  EXPECT_EQ(context->handler_slots, 3u);
  EXPECT_EQ(context->keepalive, loaded.tcp_keepalive);
  EXPECT_EQ(context->connection.login_timeout_millis->load(), 2'250u);
  EXPECT_EQ(context->connection.max_payload, 4'000u);
  EXPECT_EQ(context->connection.max_buffered, 4'004u);
  EXPECT_EQ(context->connection.values.max_payload, 4'000u);
  EXPECT_FALSE(context->connection.tls_enabled->load());

  loaded.max_sessions = 0;  // no limit
  EXPECT_EQ(make_listener_context(loaded, clock, 1)->permits, nullptr);
}

}  // namespace
}  // namespace brellix::listener

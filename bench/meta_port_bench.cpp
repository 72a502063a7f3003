// The meta port over loopback: replies per second to clients that connect,
// read the "<IPv4>:<port>\r" reply to its end and close, four client threads
// at once. Two resolvers: a fixed answer (the listener's own cost) and the
// system resolver on the blocking pool looking up "localhost" (what a served
// port pays per reply for its advertised host name). Items are replies.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auxiliary_ports/listeners.h"
#include "features/command/server_identity.h"
#include "runtime/scheduler.h"
#include "runtime/task_set.h"
#include "runtime/watch.h"
#include "server/auxiliary_ports/loopback.h"
#include "testkit/loopback_port.h"

namespace brellix {
namespace {

constexpr int kClientThreads = 4;
constexpr int kRepliesPerThread = 250;

// One client: connect, read to the end, close with a reset so that no
// TIME_WAIT entries pile up over a long run. Answers whether a whole reply
// (ending in CR) came.
bool fetch_reply(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return !reply.empty() && reply.back() == '\r';
}

// kept alive by: the benchmark, which owns the scheduler and stops the listener before it ends
runtime::Awaitable<std::vector<settings::IpAddress>> system_lookup(runtime::BlockingPool* pool, std::string host) {
  auto found = co_await features::resolve_host_addresses(*pool, std::move(host), 0);
  std::vector<settings::IpAddress> out;
  if (found) {
    for (const auto& peer : *found) {
      if (!peer.is_v6()) out.push_back(settings::IpAddress::v4(peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]));
    }
  }
  co_return out;
}

void BM_MetaPortRepliesOnLoopback(benchmark::State& state) {
  const bool system_resolver = state.range(0) != 0;
  runtime::Scheduler scheduler;
  const std::uint16_t port = testing::free_loopback_port();
  auxiliary_ports::MetaListenerInputs inputs;
  inputs.address = {settings::IpAddress::v4(127, 0, 0, 1), port};
  inputs.advertised_host = "localhost";
  inputs.advertised_port = 8888;
  inputs.clock = &scheduler.clock();
  // Twenty linked servers, none roomier than this one: every reply names
  // this server, after the full choice.
  inputs.services.candidates = []() -> runtime::Awaitable<std::vector<auxiliary_ports::RedirectCandidate>> {
    std::vector<auxiliary_ports::RedirectCandidate> list(20);
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].host = "peer" + std::to_string(i) + ".example";
      list[i].load = 95;
      list[i].capacity = 100;
    }
    co_return list;
  };
  inputs.services.own_load = [] { return std::pair<std::int64_t, std::int64_t>{10, 100}; };
  if (system_resolver) {
    inputs.services.resolve = [pool = &scheduler.blocking_pool()](std::string host) {
      return system_lookup(pool, std::move(host));
    };
  } else {
    inputs.services.resolve = [](std::string) -> runtime::Awaitable<std::vector<settings::IpAddress>> {
      co_return std::vector<settings::IpAddress>{settings::IpAddress::v4(127, 0, 0, 1)};
    };
  }
  runtime::WatchSender<bool> stop = runtime::make_watch(false).first;
  runtime::TaskSet listener(scheduler.executor());
  listener.spawn(auxiliary_ports::run_meta_port_listener(inputs, stop.subscribe()));
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = fetch_reply(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!up) {
    state.SkipWithError("the meta port did not answer");
    return;
  }

  std::atomic<std::int64_t> failed{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
      clients.emplace_back([port, &failed] {
        for (int i = 0; i < kRepliesPerThread; ++i) {
          if (!fetch_reply(port)) failed.fetch_add(1);
        }
      });
    }
    for (auto& client : clients) client.join();
  }
  stop.send(true);
  (void)scheduler.block_on(listener.join());
  state.counters["failed"] = static_cast<double>(failed.load());
  state.SetItemsProcessed(state.iterations() * kClientThreads * kRepliesPerThread);
}
BENCHMARK(BM_MetaPortRepliesOnLoopback)->ArgName("system_resolver")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellix

// kernel_floor: what the kernel alone costs to pass one small frame from one
// loopback client to another through a server that does one read and one
// write per frame. The forwarder is a single epoll thread that reads exactly
// one frame from a sender's socket and writes it to the receiver's socket;
// the clients keep a few frames in flight per pair, as napbench's pm scenario
// does. Its CPU per thousand frames is the floor a real server's private
// message or chat delivery is compared with.
//   kernel_floor [PAIRS] [FRAMES_PER_PAIR] [FORWARDER_CPUS] [CLIENT_CPUS]
// CPU lists are taskset's form ("0,1", "2-5"); "-" leaves a side unpinned.
// Prints one line: "floor pairs=... frames=... seconds=... frames_per_s=...
// forwarder_cpu_pct=... forwarder_cpu_s_per_1k=...".
// Build: g++ -O2 -std=c++20 bench/kernel_floor.cpp -o kernel_floor -lpthread

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private message of napbench's size: a 4-byte header and a short payload.
constexpr std::size_t kFrameBytes = 44;
constexpr int kWindow = 2;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(3);
}

void pin_to(const std::string& list) {
  if (list.empty() || list == "-") return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    std::size_t dash = item.find('-');
    int first = std::atoi(item.c_str());
    int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) fail("pthread_setaffinity_np");
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One connected loopback pair of sockets: the client's end and the server's.
struct Connection {
  int client = -1;
  int server = -1;
};

Connection connect_pair(int listener, const sockaddr_in& address) {
  Connection connection;
  connection.client = socket(AF_INET, SOCK_STREAM, 0);
  if (connection.client < 0) fail("socket");
  if (connect(connection.client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  connection.server = accept(listener, nullptr, nullptr);
  if (connection.server < 0) fail("accept");
  int one = 1;
  setsockopt(connection.client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(connection.server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connection;
}

bool read_exactly(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_exactly(int fd, const char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, buffer + done, size - done);
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 250;
  const long frames_per_pair = argc > 2 ? std::atol(argv[2]) : 200;
  const std::string forwarder_cpus = argc > 3 ? argv[3] : "-";
  const std::string client_cpus = argc > 4 ? argv[4] : "-";
  if (pairs < 1 || pairs > 5000 || frames_per_pair < 1) {
    std::fprintf(stderr, "usage: kernel_floor [PAIRS 1..5000] [FRAMES_PER_PAIR] [FORWARDER_CPUS] [CLIENT_CPUS]\n");
    return 2;
  }

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (listen(listener, 4096) != 0) fail("listen");

  // Pair i sends on senders[i] and receives on receivers[i].
  std::vector<Connection> senders;
  std::vector<Connection> receivers;
  for (int i = 0; i < pairs; ++i) {
    senders.push_back(connect_pair(listener, address));
    receivers.push_back(connect_pair(listener, address));
  }

  const long total = static_cast<long>(pairs) * frames_per_pair;
  std::atomic<double> forwarder_cpu{0};
  std::thread forwarder([&] {
    pin_to(forwarder_cpus);
    int poll = epoll_create1(0);
    for (int i = 0; i < pairs; ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      epoll_ctl(poll, EPOLL_CTL_ADD, senders[i].server, &event);
    }
    double cpu0 = thread_cpu_seconds();
    long forwarded = 0;
    char frame[kFrameBytes];
    std::vector<epoll_event> events(256);
    while (forwarded < total) {
      int ready = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 1000);
      for (int k = 0; k < ready; ++k) {
        const auto i = events[k].data.u32;
        // One read of one frame, one write of it: the least a server does.
        if (read(senders[i].server, frame, kFrameBytes) != static_cast<ssize_t>(kFrameBytes)) fail("forwarder read");
        if (write(receivers[i].server, frame, kFrameBytes) != static_cast<ssize_t>(kFrameBytes)) fail("forwarder write");
        ++forwarded;
      }
    }
    forwarder_cpu = thread_cpu_seconds() - cpu0;
    close(poll);
  });

  // The clients: each thread drives a share of the pairs, a window of frames
  // in flight per pair, and waits for each frame at the receiver.
  const int client_threads = 4;
  std::vector<std::thread> clients;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < client_threads; ++t) {
    clients.emplace_back([&, t] {
      pin_to(client_cpus);
      char frame[kFrameBytes];
      std::memset(frame, 'x', sizeof frame);
      frame[0] = static_cast<char>(kFrameBytes - 4);
      frame[1] = 0;
      frame[2] = static_cast<char>(205);
      frame[3] = 0;
      char got[kFrameBytes];
      for (long round = 0; round < frames_per_pair; round += kWindow) {
        const long batch = std::min<long>(kWindow, frames_per_pair - round);
        for (int i = t; i < pairs; i += client_threads) {
          for (long k = 0; k < batch; ++k) {
            if (!write_exactly(senders[i].client, frame, sizeof frame)) fail("client write");
          }
        }
        for (int i = t; i < pairs; i += client_threads) {
          for (long k = 0; k < batch; ++k) {
            if (!read_exactly(receivers[i].client, got, sizeof got)) fail("client read");
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  forwarder.join();

  const double cpu = forwarder_cpu.load();
  std::printf("floor pairs=%d frames=%ld seconds=%.3f frames_per_s=%.0f forwarder_cpu_pct=%.0f forwarder_cpu_s_per_1k=%.4f\n",
              pairs, total, seconds, static_cast<double>(total) / seconds, 100.0 * cpu / seconds,
              1000.0 * cpu / static_cast<double>(total));
  return 0;
}

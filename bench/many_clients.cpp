// many_clients: more idle clients than one loopback source address can hold.
// A TCP connection to one server port needs a source port of its own for each
// source address, so past the ephemeral range (about 28,000 ports) the clients
// spread over many loopback source addresses, 127.1.x.y, PER_ADDRESS each. The
// process raises its own descriptor limit to fit them. Each client logs in
// unregistered ("<nick> <PASS> 6699 \"many_clients 1\" 3") and stays idle until
// standard input closes or HOLD seconds pass, whichever comes first; the line
// is printed once they are all in, so a script can measure other loads
// meanwhile; a second line follows the hold.
//   many_clients N INFLIGHT HOLD
// Env: PORT (8888) PASS (benchpw) NICKPFX (idm) PER_ADDRESS (200)
//      SERVER_PID (its RSS from /proc before and after the logins)
//      LOGIN_TIMEOUT (s for all logins, default 300)
// Prints "many_clients clients=... admitted=... refused=... connect_failed=...
// login_seconds=... logins_per_s=... rss_before_kb=... rss_after_kb=...
// kb_per_client=..." then "alive_after_hold=... held_s=...".
// Exit: 0 all admitted and alive; 2 usage; 6 some were not.
// Build: g++ -O2 -std=c++20 bench/many_clients.cpp -o many_clients

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long env_long(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atol(value) : fallback;
}

std::string env_text(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

long server_kb(long pid, const char* field) {
  if (pid <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

enum class State : std::uint8_t { Unused, LoggingIn, In, Gone };

struct Client {
  int fd = -1;
  State state = State::Unused;
  std::string in;  // what came before the acknowledgement, until a frame is whole
};

void put_frame(std::string& out, std::uint16_t type, const std::string& payload) {
  const auto length = static_cast<std::uint16_t>(payload.size());
  const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8),
                          static_cast<char>(type & 0xff), static_cast<char>(type >> 8)};
  out.append(header, 4);
  out.append(payload);
}

}  // namespace

// Raising the hard limit needs the privilege to; without it the soft limit
// goes up to the hard one, and clients past it count as connect failures.
void raise_descriptor_limit(long count) {
  rlimit limit{};
  const rlim_t wanted = static_cast<rlim_t>(count) + 64;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    rlimit raised{wanted, limit.rlim_max < wanted ? wanted : limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      std::fprintf(stderr, "many_clients: the descriptor limit stays at %lu (%s)\n",
                   static_cast<unsigned long>(limit.rlim_max), std::strerror(errno));
      raised = rlimit{limit.rlim_max, limit.rlim_max};
      (void)setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
}

void drop_client(int ep, Client& client) {
  epoll_ctl(ep, EPOLL_CTL_DEL, client.fd, nullptr);
  close(client.fd);
  client.fd = -1;
  client.state = State::Gone;
  std::string().swap(client.in);
}

// Holds the admitted clients until standard input closes (the script's other
// loads are done) or `hold` seconds pass; the server's notices are read and
// dropped meanwhile.
void hold_clients(int ep, std::vector<Client>& clients, long hold, std::vector<epoll_event>& events) {
  const auto hold_start = Clock::now();
  char buffer[65536];
  epoll_event input{};
  input.events = EPOLLIN;
  input.data.u64 = UINT64_MAX;
  const bool watch_input = epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &input) == 0;
  bool input_closed = false;
  while (!input_closed && std::chrono::duration<double>(Clock::now() - hold_start).count() < static_cast<double>(hold)) {
    const int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      const std::uint64_t index = events[static_cast<std::size_t>(e)].data.u64;
      if (index == UINT64_MAX) {
        if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) input_closed = true;
        continue;
      }
      Client& client = clients[index];
      const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN)) drop_client(ep, client);
    }
  }
  (void)watch_input;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: many_clients N INFLIGHT HOLD\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const long inflight = std::atol(argv[2]);
  const long hold = std::atol(argv[3]);
  const long per_address = env_long("PER_ADDRESS", 200);
  if (count < 1 || inflight < 1 || hold < 0 || per_address < 1 || count / per_address > 250 * 250) {
    std::fprintf(stderr, "many_clients: arguments out of range\n");
    return 2;
  }
  const long port = env_long("PORT", 8888);
  const long server_pid = env_long("SERVER_PID", 0);
  const std::string pass = env_text("PASS", "benchpw");
  const std::string prefix = env_text("NICKPFX", "idm");
  const double login_timeout = static_cast<double>(env_long("LOGIN_TIMEOUT", 300));

  raise_descriptor_limit(count);

  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<std::size_t>(count));
  long started = 0, pending = 0, admitted = 0, refused = 0, connect_failed = 0;
  const long rss_before = server_kb(server_pid, "VmRSS");
  const auto start = Clock::now();
  auto seconds_since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };

  auto open_one = [&](long i) {
    Client& client = clients[static_cast<std::size_t>(i)];
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The source port is chosen at connect, against the destination: the
    // address alone is bound here.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const long group = i / per_address;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<std::uint32_t>(group / 250) << 8) |
                                   static_cast<std::uint32_t>(group % 250 + 1));
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return false;
    }
    // The login frame waits in the socket's send buffer until the
    // connection is up.
    std::string out;
    put_frame(out, 2, prefix + std::to_string(i) + " " + pass + " 6699 \"many_clients 1\" 3");
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &event);
    client.fd = fd;
    client.state = State::LoggingIn;
    // A non-blocking socket whose connect is still in progress refuses the
    // write; wait for it to be writable, briefly.
    pollfd writable{fd, POLLOUT, 0};
    poll(&writable, 1, 1000);
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      close(fd);
      client.fd = -1;
      client.state = State::Gone;
      return false;
    }
    return true;
  };

  auto drop = [ep](Client& client) { drop_client(ep, client); };

  std::vector<epoll_event> events(1024);
  char buffer[65536];
  while ((admitted + refused + connect_failed) < count && seconds_since(start) < login_timeout) {
    while (started < count && pending < inflight) {
      if (open_one(started)) {
        ++pending;
      } else {
        ++connect_failed;
      }
      ++started;
    }
    const int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < ready; ++e) {
      Client& client = clients[events[static_cast<std::size_t>(e)].data.u64];
      if (client.state != State::LoggingIn) {
        // An admitted client's socket has something: the server's notices,
        // or its close.
        const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN)) drop(client);
        continue;
      }
      const ssize_t got = recv(client.fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        drop(client);
        --pending;
        ++refused;
        continue;
      }
      client.in.append(buffer, static_cast<std::size_t>(got));
      while (client.state == State::LoggingIn && client.in.size() >= 4) {
        const std::size_t length = static_cast<unsigned char>(client.in[0]) | (static_cast<unsigned char>(client.in[1]) << 8);
        const unsigned type = static_cast<unsigned char>(client.in[2]) | (static_cast<unsigned char>(client.in[3]) << 8);
        if (client.in.size() < 4 + length) break;
        client.in.erase(0, 4 + length);
        if (type == 3) {
          client.state = State::In;
          std::string().swap(client.in);
          --pending;
          ++admitted;
        } else if (type == 0 || type == 404) {
          drop(client);
          --pending;
          ++refused;
        }
      }
    }
  }
  const double login_seconds = seconds_since(start);
  const long rss_after = server_kb(server_pid, "VmRSS");
  std::printf("many_clients clients=%ld admitted=%ld refused=%ld connect_failed=%ld login_seconds=%.2f logins_per_s=%.0f "
              "rss_before_kb=%ld rss_after_kb=%ld kb_per_client=%.2f\n",
              count, admitted, refused, connect_failed, login_seconds, admitted / login_seconds, rss_before, rss_after,
              admitted ? static_cast<double>(rss_after - rss_before) / static_cast<double>(admitted) : 0.0);
  std::fflush(stdout);

  const auto hold_start = Clock::now();
  hold_clients(ep, clients, hold, events);
  long alive = 0;
  for (const Client& client : clients) alive += client.state == State::In ? 1 : 0;
  std::printf("alive_after_hold=%ld held_s=%.1f\n", alive, seconds_since(hold_start));
  return admitted == count && alive == count ? 0 : 6;
}

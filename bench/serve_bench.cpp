// The built server as a process on loopback: start-up until the listener
// accepts (empty data root and 10,000 accounts) and the stop after it; 900
// logins with 100 in flight, the memory and the stop with them connected.
// Each run spawns `brellix-server serve` next to this executable.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "platform/system.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace {

using namespace brellix;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void send_frame(int fd, std::uint16_t type, std::string_view payload) {
  std::string bytes{static_cast<char>(payload.size() & 0xff), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(type & 0xff), static_cast<char>(type >> 8)};
  bytes.append(payload);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool read_exact(int fd, char* into, std::size_t n) {
  while (n > 0) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) <= 0) return false;
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads frames until one of `type` (false at a login error or the end).
bool read_until(int fd, std::uint16_t type) {
  for (;;) {
    unsigned char header[4];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 4)) return false;
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) return false;
    const std::uint16_t got = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
    if (got == type) return true;
    if (got == 0) return false;
  }
}

std::uint64_t resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A data root with one listener port, no per-address limit and `accounts`
// registered users "user1".. sharing one password (one hash, copied).
struct Root {
  std::filesystem::path path;
  std::uint16_t port = 0;

  explicit Root(std::size_t accounts) {
    path = std::filesystem::temp_directory_path() / ("brellix-serve-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    port = free_port();
    auto database = persistence::open_and_migrate_main_database(path / "main.sqlite");
    auto record = settings::load_or_bootstrap_settings_snapshot(*database, "bench.example");
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port}};
    changed.listen_ipv6 = false;
    changed.max_connections_per_ip = 0;
    changed.max_sessions = 5'000;
    changed.force_enter.share_settle_secs = 1;
    (void)settings::write_settings_snapshot(*database, record->revision, changed, "bench");
    if (accounts == 0) return;
    persistence::AccountRegistration first;
    first.username = "user1";
    first.password = "benchpass";
    first.level = 1;
    first.created_by = "bench";
    first.last_set_by = "bench";
    first.new_id = *persistence::new_account_id();
    (void)persistence::register_account(*database, first);
    sqlite3* db = nullptr;
    if (sqlite3_open((path / "main.sqlite").c_str(), &db) != SQLITE_OK) return;
    const std::string copies =
        "WITH RECURSIVE c(n) AS (SELECT 2 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(accounts) +
        ") INSERT INTO users (id, username, username_key, username_key_version, password_hash, password_kind, "
        "level, enabled, created_at, updated_at, created_by) SELECT randomblob(16), 'user' || n, 'user' || n, 1, "
        "(SELECT password_hash FROM users WHERE username_key = 'user1'), 'normal', 1, 1, 0, 0, 'bench' FROM c; "
        "INSERT INTO registration_presence (user_id, present) SELECT id, 1 FROM users WHERE id NOT IN "
        "(SELECT user_id FROM registration_presence);";
    if (sqlite3_exec(db, copies.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "accounts failed: %s\n", sqlite3_errmsg(db));
    }
    // Every per-user side row is copied from the first account's.
    for (const char* table : {"user_state", "user_activity", "user_link_sync", "point_accounts"}) {
      std::string columns;
      std::string values;
      sqlite3_stmt* info = nullptr;
      const std::string pragma = std::string("SELECT name FROM pragma_table_info('") + table + "')";
      sqlite3_prepare_v2(db, pragma.c_str(), -1, &info, nullptr);
      while (sqlite3_step(info) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
        columns += (columns.empty() ? "" : ", ") + name;
        values += (values.empty() ? "" : ", ") + (name == "user_id" ? std::string("u.id") : "s." + name);
      }
      sqlite3_finalize(info);
      if (columns.empty()) continue;  // a table this schema no longer has
      const std::string copy = std::string("INSERT INTO ") + table + " (" + columns + ") SELECT " + values +
                               " FROM users u, " + table + " s WHERE s.user_id = (SELECT id FROM users WHERE "
                               "username_key = 'user1') AND u.username_key != 'user1'";
      if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "copy of %s failed: %s\n", table, sqlite3_errmsg(db));
      }
    }
    sqlite3_close(db);
  }
  ~Root() { std::filesystem::remove_all(path); }
};

struct Server {
  int pid = -1;
  Clock::duration start_to_accepting{};

  explicit Server(const Root& root) {
    const auto program = *platform::executable_directory() / ".." / "server" / "brellix-server";
    const int quiet = ::open((root.path.parent_path() / "brellix-serve-bench.log").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto started = Clock::now();
    pid = platform::spawn_child({program.string(), "serve", "--data-root", root.path.string(), "--admin-bind",
                                 "127.0.0.1:0"},
                                quiet)
              .value_or(-1);
    ::close(quiet);
    for (int i = 0; i < 20'000 && pid > 0; ++i) {
      const int fd = connect_to(root.port);
      if (fd >= 0) {
        ::close(fd);
        start_to_accepting = Clock::now() - started;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // SIGTERM to exit; waits until the termination watcher runs first.
  Clock::duration stop() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      bool catching = false;
      while (std::getline(status, line)) {
        if (line.starts_with("SigCgt:")) catching = std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1));
      }
      if (catching) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto asked = Clock::now();
    ::kill(pid, SIGTERM);
    (void)::waitpid(pid, nullptr, 0);
    pid = -1;
    return Clock::now() - asked;
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, nullptr, 0);
    }
  }
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ServeStartUntilAccepting(benchmark::State& state) {
  Root root(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Server server(root);
    state.SetIterationTime(std::chrono::duration<double>(server.start_to_accepting).count());
    state.counters["rss_MiB"] = static_cast<double>(resident_kib(server.pid)) / 1024;
    state.counters["stop_ms"] = millis(server.stop());
  }
}
BENCHMARK(BM_ServeStartUntilAccepting)->Arg(0)->Arg(10'000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Logins of registered users, `in_flight` at a time; the memory and the
// stop are measured with every client connected.
void BM_ServeLoginsAndStop(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int in_flight = static_cast<int>(state.range(1));
  Root root(static_cast<std::size_t>(clients));
  for (auto _ : state) {
    Server server(root);
    std::vector<int> sockets(static_cast<std::size_t>(clients), -1);
    std::atomic<int> next{0};
    std::atomic<int> accepted{0};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < in_flight; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < clients; i = next++) {
          const int fd = connect_to(root.port);
          if (fd < 0) continue;
          send_frame(fd, 2, "user" + std::to_string(i + 1) + " benchpass 6699 \"bench 1.0\" 7");
          if (read_until(fd, 3)) ++accepted;
          sockets[static_cast<std::size_t>(i)] = fd;
        }
      });
    }
    for (auto& worker : workers) worker.join();
    const auto took = Clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["accepted"] = accepted.load();
    state.counters["logins_per_s"] = accepted.load() / std::chrono::duration<double>(took).count();
    state.counters["rss_MiB"] = static_cast<double>(resident_kib(server.pid)) / 1024;
    state.counters["stop_ms"] = millis(server.stop());
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}
BENCHMARK(BM_ServeLoginsAndStop)->Args({900, 100})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

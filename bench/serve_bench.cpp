// The built server as a process on loopback: start-up until the listener
// accepts (empty data root and 10,000 accounts) and the stop after it; 900
// logins with 100 in flight, the memory and the stop with them connected;
// channel fan-out, private messages and searches among logged-in clients,
// with the server's memory after each. Each run spawns `brellix-server serve`
// next to this executable.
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
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channels/channel_operations.h"
#include "persistence/accounts/registered_accounts.h"
#include "persistence/accounts/registration.h"
#include "persistence/migrations.h"
#include "platform/system.h"
#include "settings/store/snapshot_load.h"
#include "settings/store/snapshot_save.h"

namespace brellix {
namespace {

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

// A data root with one listener port, the highest per-address limit and `accounts`
// registered users "user1".. sharing one password (one hash, copied). The
// channel, when named, is registered for up to `channel_limit` members, as an
// operator would; searches are not rate limited. Points stay on as a fresh
// server has them (10 granted, 1 per search, refused at 0); a nonzero
// `point_balance` is every account's balance instead.
struct RootOptions {
  std::string channel;
  std::uint16_t channel_limit = 0;
  std::int64_t point_balance = 0;
};

struct Root {
  std::filesystem::path path;
  std::uint16_t port = 0;

  explicit Root(std::size_t accounts, const RootOptions& options = {}) {
    path = std::filesystem::temp_directory_path() / ("brellix-serve-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    port = free_port();
    auto database = persistence::open_and_migrate_main_database(path / "main.sqlite");
    auto record = settings::load_or_bootstrap_settings_snapshot(*database, "bench.example");
    auto changed = settings::clone_settings_snapshot(record->settings);
    changed.endpoints = {settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), port}};
    changed.listen_ipv6 = false;
    // Loopback sessions are never limited per address once logged in; the
    // highest limit lets the 100 logins in flight from this one address wait
    // for their turn instead of being closed at accept.
    changed.max_connections_per_ip = 256;
    changed.max_sessions = 5'000;
    changed.force_enter.share_settle_secs = 1;
    changed.combined_query_rate_limit.reset();
    (void)settings::write_settings_snapshot(*database, record->revision, changed, "bench");
    if (!options.channel.empty()) {
      auto channels = channels::start_channel_context(*database, false, 8192, settings::ProtocolLocale::En);
      channels::ChannelDefinitionRequest channel;
      channel.name = options.channel;
      channel.member_limit = options.channel_limit;
      if (!channels || !channels::save_channel_definition(*channels, channel, true)) {
        std::fprintf(stderr, "channel %s could not be registered\n", options.channel.c_str());
      }
    }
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
    if (options.point_balance != 0) {
      const std::string grant = "UPDATE point_accounts SET balance = " + std::to_string(options.point_balance);
      if (sqlite3_exec(db, grant.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "point balances failed: %s\n", sqlite3_errmsg(db));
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

// Logs in users "user1".."user<count>", `in_flight` at a time; a refused or
// failed login leaves -1 in its place.
std::vector<int> log_in(std::uint16_t port, int count, int in_flight) {
  std::vector<int> sockets(static_cast<std::size_t>(count), -1);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < in_flight; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        const int fd = connect_to(port);
        if (fd < 0) continue;
        send_frame(fd, 2, "user" + std::to_string(i + 1) + " benchpass 6699 \"bench 1.0\" 7");
        if (read_until(fd, 3)) {
          sockets[static_cast<std::size_t>(i)] = fd;
        } else {
          ::close(fd);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return sockets;
}

int connected(const std::vector<int>& sockets) {
  return static_cast<int>(std::count_if(sockets.begin(), sockets.end(), [](int fd) { return fd >= 0; }));
}

// Logins of registered users, `in_flight` at a time; the memory and the
// stop are measured with every client connected.
void BM_ServeLoginsAndStop(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int in_flight = static_cast<int>(state.range(1));
  Root root(static_cast<std::size_t>(clients));
  for (auto _ : state) {
    Server server(root);
    const auto started = Clock::now();
    auto sockets = log_in(root.port, clients, in_flight);
    const int accepted = connected(sockets);
    const auto took = Clock::now() - started;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.counters["accepted"] = accepted;
    state.counters["logins_per_s"] = accepted / std::chrono::duration<double>(took).count();
    state.counters["rss_MiB"] = static_cast<double>(resident_kib(server.pid)) / 1024;
    state.counters["stop_ms"] = millis(server.stop());
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}
BENCHMARK(BM_ServeLoginsAndStop)->Args({900, 100})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads every socket of the crowd on a few threads and counts the frames of
// each type, keeping the arrival time of the last frame of the `watched` type.
class Crowd {
 public:
  Crowd(const std::vector<int>& sockets, int threads, std::uint16_t watched = 0) : watched_(watched) {
    for (int fd : sockets) {
      if (fd >= 0) sockets_.push_back(fd);
    }
    inboxes_.resize(sockets_.size());
    for (int t = 0; t < threads; ++t) readers_.emplace_back([this, t, threads] { read_loop(t, threads); });
  }
  ~Crowd() {
    stop_ = true;
    for (auto& reader : readers_) reader.join();
  }

  std::uint64_t count(std::uint16_t type) const { return counts_[type].load(); }
  int closed() const { return closed_.load(); }

  // Waits until `count(type)` reaches `target`, or until nothing more has
  // arrived for `idle`; answers the time of the last frame of that type.
  Clock::time_point wait_for(std::uint16_t type, std::uint64_t target,
                             Clock::duration idle = std::chrono::seconds(10)) {
    std::uint64_t seen = count(type);
    auto progress = Clock::now();
    while (count(type) < target) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (count(type) != seen) {
        seen = count(type);
        progress = Clock::now();
      } else if (Clock::now() - progress > idle) {
        break;
      }
    }
    std::lock_guard lock(mutex_);
    return last_arrival_;
  }

  std::size_t size() const { return sockets_.size(); }
  int socket(std::size_t index) const { return sockets_[index]; }

 private:
  struct Inbox {
    std::string buffer;
  };

  void read_loop(int first, int stride) {
    std::vector<pollfd> ready;
    std::vector<std::size_t> index;
    for (std::size_t i = static_cast<std::size_t>(first); i < sockets_.size(); i += static_cast<std::size_t>(stride)) {
      ready.push_back(pollfd{sockets_[i], POLLIN, 0});
      index.push_back(i);
    }
    std::vector<char> chunk(1 << 16);
    while (!stop_) {
      if (::poll(ready.data(), ready.size(), 20) <= 0) continue;
      for (std::size_t r = 0; r < ready.size(); ++r) {
        if ((ready[r].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        auto& inbox = inboxes_[index[r]];
        const ssize_t got = ::recv(ready[r].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ready[r].fd = -1;  // poll skips it from now on
            ++closed_;
          }
          continue;
        }
        inbox.buffer.append(chunk.data(), static_cast<std::size_t>(got));
        take_frames(inbox);
      }
    }
  }

  void take_frames(Inbox& inbox) {
    std::size_t at = 0;
    while (inbox.buffer.size() - at >= 4) {
      const auto* header = reinterpret_cast<const unsigned char*>(inbox.buffer.data() + at);
      const std::size_t length = header[0] | (header[1] << 8);
      if (inbox.buffer.size() - at < 4 + length) break;
      const auto type = static_cast<std::uint16_t>(header[2] | (header[3] << 8));
      at += 4 + length;
      counts_[type].fetch_add(1);
      if (type == watched_) {
        std::lock_guard lock(mutex_);
        last_arrival_ = Clock::now();
      }
    }
    inbox.buffer.erase(0, at);
  }

  std::vector<int> sockets_;
  std::vector<Inbox> inboxes_;
  std::unique_ptr<std::array<std::atomic<std::uint64_t>, 65536>> counts_holder_ =
      std::make_unique<std::array<std::atomic<std::uint64_t>, 65536>>();
  std::array<std::atomic<std::uint64_t>, 65536>& counts_ = *counts_holder_;
  std::uint16_t watched_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::mutex mutex_;  // guards `last_arrival_`
  Clock::time_point last_arrival_{};
  std::vector<std::thread> readers_;
};

void report_memory(benchmark::State& state, const Server& server, int clients) {
  const double mib = static_cast<double>(resident_kib(server.pid)) / 1024;
  state.counters["rss_MiB"] = mib;
  if (clients > 0) state.counters["rss_KiB_per_client"] = mib * 1024 / clients;
}

// Every member joins one channel (registered with room for all of them);
// then `messages` texts, each from another member, are said in it and the
// time runs until every member has heard every one.
void BM_ServeChannelFanOut(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  Root root(static_cast<std::size_t>(members), RootOptions{"#bench", static_cast<std::uint16_t>(members + 10)});
  for (auto _ : state) {
    Server server(root);
    auto sockets = log_in(root.port, members, 100);
    std::atomic<int> joined{0};
    {
      std::atomic<int> next{0};
      std::vector<std::thread> workers;
      for (int w = 0; w < 50; ++w) {
        workers.emplace_back([&] {
          for (int i = next++; i < members; i = next++) {
            const int fd = sockets[static_cast<std::size_t>(i)];
            if (fd < 0) continue;
            send_frame(fd, 400, "#bench");
            if (read_until(fd, 405)) ++joined;
          }
        });
      }
      for (auto& worker : workers) worker.join();
    }
    Crowd crowd(sockets, 4, 403);
    // The join notices and member lists are drained before the clock starts.
    crowd.wait_for(406, std::numeric_limits<std::uint64_t>::max(), std::chrono::milliseconds(500));
    const std::uint64_t expected = static_cast<std::uint64_t>(messages) * static_cast<std::uint64_t>(joined.load());
    const auto started = Clock::now();
    for (int m = 0; m < messages; ++m) {
      const int fd = crowd.socket(static_cast<std::size_t>(m) % crowd.size());
      send_frame(fd, 402, "#bench message " + std::to_string(m) + " from the fan-out benchmark");
    }
    const auto last = crowd.wait_for(403, expected);
    const double seconds = std::chrono::duration<double>(last - started).count();
    state.SetIterationTime(seconds);
    state.counters["logged_in"] = connected(sockets);
    state.counters["joined"] = joined.load();
    state.counters["delivered"] = static_cast<double>(crowd.count(403));
    state.counters["expected"] = static_cast<double>(expected);
    state.counters["deliveries_per_s"] = static_cast<double>(crowd.count(403)) / seconds;
    state.counters["messages_per_s"] = messages / seconds;
    state.counters["closed"] = crowd.closed();
    report_memory(state, server, connected(sockets));
    state.counters["stop_ms"] = millis(server.stop());
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}
BENCHMARK(BM_ServeChannelFanOut)->Args({500, 200})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Every client sends `each` private messages, each to a random other client,
// all at once; the time runs until every message has arrived.
void BM_ServePrivateMessages(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int each = static_cast<int>(state.range(1));
  Root root(static_cast<std::size_t>(clients));
  for (auto _ : state) {
    Server server(root);
    auto sockets = log_in(root.port, clients, 100);
    std::vector<int> online;
    for (int i = 0; i < clients; ++i) {
      if (sockets[static_cast<std::size_t>(i)] >= 0) online.push_back(i);
    }
    Crowd crowd(sockets, 4, 205);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // login notices drain
    const std::uint64_t expected = static_cast<std::uint64_t>(online.size()) * static_cast<std::uint64_t>(each);
    const auto started = Clock::now();
    std::vector<std::thread> senders;
    constexpr int kSenders = 8;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t + 1));
        std::uniform_int_distribution<std::size_t> pick(0, online.size() - 2);
        for (int m = 0; m < each; ++m) {
          for (std::size_t s = static_cast<std::size_t>(t); s < online.size(); s += kSenders) {
            std::size_t to = pick(random);
            if (to >= s) ++to;  // never to itself
            send_frame(sockets[static_cast<std::size_t>(online[s])], 205,
                       "user" + std::to_string(online[to] + 1) + " private message " + std::to_string(m));
          }
        }
      });
    }
    for (auto& sender : senders) sender.join();
    const auto last = crowd.wait_for(205, expected);
    const double seconds = std::chrono::duration<double>(last - started).count();
    state.SetIterationTime(seconds);
    state.counters["logged_in"] = static_cast<double>(online.size());
    state.counters["delivered"] = static_cast<double>(crowd.count(205));
    state.counters["expected"] = static_cast<double>(expected);
    state.counters["messages_per_s"] = static_cast<double>(crowd.count(205)) / seconds;
    state.counters["closed"] = crowd.closed();
    report_memory(state, server, static_cast<int>(online.size()));
    state.counters["stop_ms"] = millis(server.stop());
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
  }
}
BENCHMARK(BM_ServePrivateMessages)->Args({500, 100})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads one search's answer up to its end frame: the results, or -1 when
// the connection failed.
int read_search_answer(int fd) {
  int results = 0;
  for (;;) {
    unsigned char header[4];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 4)) return -1;
    std::string payload(static_cast<std::size_t>(header[0] | (header[1] << 8)), '\0');
    if (!payload.empty() && !read_exact(fd, payload.data(), payload.size())) return -1;
    const int type = header[2] | (header[3] << 8);
    if (type == 201) ++results;
    if (type == 202) return results;
  }
}

// Every user shares `files` files, file j of each user named with the word
// "wJJJ"; a further user who shares nothing waits, searching every half
// second, until every user's last file is found. Every account holds points
// for all its searches (each search costs one). Then each user runs
// `searches` searches for a random word one after the other (all users at
// once), each of which should find one file of every other user.
void BM_ServeSearch(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int files = static_cast<int>(state.range(1));
  const int searches = static_cast<int>(state.range(2));
  Root root(static_cast<std::size_t>(users) + 1, RootOptions{{}, 0, 1'000'000});
  auto word = [](int j) {
    char text[16];
    std::snprintf(text, sizeof text, "w%03d", j);
    return std::string(text);
  };
  for (auto _ : state) {
    Server server(root);
    auto sockets = log_in(root.port, users + 1, 100);
    const int probe = sockets.back();
    sockets.pop_back();
    for (int u = 0; u < users; ++u) {
      const int fd = sockets[static_cast<std::size_t>(u)];
      if (fd < 0) continue;
      std::string batch;
      for (int j = 0; j < files; ++j) {
        const std::string payload = "\"C:\\share\\user" + std::to_string(u + 1) + "\\" + word(j) + " song " +
                                    std::to_string(j) + ".mp3\" 0123456789abcdef0123456789abcdef " +
                                    std::to_string(3'000'000 + j) + " 192 44100 240";
        batch += std::string{static_cast<char>(payload.size() & 0xff), static_cast<char>(payload.size() >> 8), 100, 0};
        batch += payload;
      }
      (void)::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    }
    int found = 0;
    const auto shared = Clock::now();
    for (int attempt = 0; attempt < 60 && probe >= 0 && found < connected(sockets); ++attempt) {
      send_frame(probe, 200, "FILENAME CONTAINS \"" + word(files - 1) + "\" MAX_RESULTS 1000");
      found = read_search_answer(probe);
      if (found < connected(sockets)) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double visible_ms = millis(Clock::now() - shared);
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(users));
    std::vector<std::uint64_t> results(static_cast<std::size_t>(users), 0);
    std::vector<std::uint64_t> empty(static_cast<std::size_t>(users), 0);
    const auto started = Clock::now();
    std::vector<std::thread> searchers;
    for (int u = 0; u < users; ++u) {
      searchers.emplace_back([&, u] {
        const int fd = sockets[static_cast<std::size_t>(u)];
        if (fd < 0) return;
        std::mt19937 random(static_cast<unsigned>(u + 1));
        std::uniform_int_distribution<int> pick(0, files - 1);
        for (int s = 0; s < searches; ++s) {
          const auto asked = Clock::now();
          send_frame(fd, 200, "FILENAME CONTAINS \"" + word(pick(random)) + "\" MAX_RESULTS 1000");
          const int got = read_search_answer(fd);
          if (got < 0) return;
          results[static_cast<std::size_t>(u)] += static_cast<std::uint64_t>(got);
          if (got == 0) ++empty[static_cast<std::size_t>(u)];
          latencies[static_cast<std::size_t>(u)].push_back(millis(Clock::now() - asked));
        }
      });
    }
    for (auto& searcher : searchers) searcher.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
    std::sort(all.begin(), all.end());
    std::uint64_t total = 0;
    std::uint64_t empty_total = 0;
    for (int u = 0; u < users; ++u) {
      total += results[static_cast<std::size_t>(u)];
      empty_total += empty[static_cast<std::size_t>(u)];
    }
    state.SetIterationTime(seconds);
    state.counters["logged_in"] = connected(sockets);
    state.counters["owners_found_by_probe"] = found;
    state.counters["visible_after_ms"] = visible_ms;
    state.counters["searches"] = static_cast<double>(all.size());
    state.counters["results"] = static_cast<double>(total);
    state.counters["results_expected"] = static_cast<double>(all.size()) * (connected(sockets) - 1);
    state.counters["empty_answers"] = static_cast<double>(empty_total);
    state.counters["results_per_s"] = static_cast<double>(total) / seconds;
    state.counters["searches_per_s"] = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) {
      state.counters["p50_ms"] = all[all.size() / 2];
      state.counters["p99_ms"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    report_memory(state, server, connected(sockets) + 1);
    state.counters["stop_ms"] = millis(server.stop());
    for (int fd : sockets) {
      if (fd >= 0) ::close(fd);
    }
    if (probe >= 0) ::close(probe);
  }
}
BENCHMARK(BM_ServeSearch)->Args({100, 200, 100})->Args({10, 200, 20})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellix

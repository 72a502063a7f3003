// The administration service in process over loopback: session requests
// over kept-alive connections with 1, 4 and 16 clients (requests per second,
// p99 and 503 answers), the password-less local administrator's GET, an
// embedded file, a first visit's files (embedded_ui_page_load), the login (password hashing at its cheapest, so the
// service's own work shows), and TLS handshakes per second.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/auth.h"
#include "admin/embedded_files.h"
#include "admin/http/server.h"
#include "admin/listener.h"
#include "admin/routes.h"
#include "effects/admin_certificates.h"
#include "listener/sockets.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/migrations.h"
#include "server/effects/throwaway_certificate.h"
#include "runtime/scheduler.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"

namespace {

using namespace brellix;
using Clock = std::chrono::steady_clock;

// One served administration service with a stored credential.
struct AdminUnderTest {
  std::filesystem::path root;
  persistence::MainDatabase database;
  std::optional<persistence::AttachedPool> pool;
  std::unique_ptr<runtime::Scheduler> scheduler;
  admin::AdminAccessCells cells;
  std::shared_ptr<admin::AdminAuthState> auth;
  std::optional<runtime::WatchSender<bool>> stop;
  std::uint16_t port = 0;

  AdminUnderTest(bool password, std::shared_ptr<effects::AdminCertificateStore> https = nullptr,
                 admin::PeerAddressSeam seam = {}) {
    root = std::filesystem::temp_directory_path() / ("brellix-admin-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(root);
    database = *persistence::open_and_migrate_main_database(root / "main.sqlite");
    pool.emplace(persistence::attach_connection_pool(database, 8));
    support::Argon2Parameters cheap;
    cheap.memory_kib = 8;
    cheap.iterations = 1;
    auto hash = support::hash_password("bench-pass", cheap);
    (void)settings::replace_admin_credentials(database, {true, settings::AdminExposure::Loopback},
                                              settings::StoredAdminCredential{"bench", *hash}, "bench");
    scheduler = std::make_unique<runtime::Scheduler>(runtime::Scheduler::Options{4, {}});
    auto acceptor = listener::bind_listener_socket(scheduler->executor(),
                                                   settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), 0});
    port = acceptor->local_endpoint().port();
    const auto exposure = https ? settings::AdminExposure::External : settings::AdminExposure::Loopback;
    cells = admin::new_admin_access_cells(password, exposure, acceptor->local_endpoint());
    auth = admin::new_admin_auth_state(database, scheduler->blocking_pool(), scheduler->clock(), cells);
    admin::MainFunctionRoutes main;
    main.listeners_json = [] { return std::string(R"({"listeners":[]})"); };
    main.wallop_json = [] { return std::string("{}"); };
    auto assembled = admin::assemble_admin_routes(auth, admin::http::Router{}, std::move(main));
    if (!https) https = std::make_shared<effects::AdminCertificateStore>();
    auto source = admin::new_admin_listener(std::move(*acceptor), cells.access, https, std::move(seam));
    auto [sender, receiver] = runtime::make_watch(false);
    stop.emplace(std::move(sender));
    boost::asio::co_spawn(boost::asio::make_strand(scheduler->executor()),
                          admin::http::serve(source, assembled.router, assembled.handler, receiver),
                          boost::asio::detached);
  }
  ~AdminUnderTest() {
    stop->send(true);
    scheduler.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a kept-alive connection; the status, 0 when it broke.
unsigned round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buffer.clear();
  char chunk[8192];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (true) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto at = buffer.find("Content-Length: ");
      length = at == std::string::npos || at > head_end ? 0 : std::stoul(buffer.substr(at + 16));
    }
    if (buffer.size() >= head_end + 4 + length) break;
  }
  return static_cast<unsigned>(std::stoul(buffer.substr(9, 3)));
}

std::string login_cookie(std::uint16_t port) {
  const std::string body = R"({"username":"bench","password":"bench-pass"})";
  const std::string request = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:" +
                              std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connect_to(port);
  std::string answer;
  round_trip(fd, request, answer);
  ::close(fd);
  const auto at = answer.find("brellix_admin_session=");
  return answer.substr(at, answer.find(';', at) - at);
}

AdminUnderTest& session_server() {
  static AdminUnderTest server(true);
  return server;
}
AdminUnderTest& passwordless_server() {
  static AdminUnderTest server(false);
  return server;
}

// Requests on one kept-alive connection per benchmark thread.
void run_requests(benchmark::State& state, std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  std::string buffer;
  std::vector<double> latencies;
  std::int64_t unavailable = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    const unsigned status = round_trip(fd, request, buffer);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - began).count());
    if (status == 503) ++unavailable;
    if (status == 0) {
      state.SkipWithError("connection broke");
      break;
    }
  }
  ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  const double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
  state.counters["unavailable_503"] = benchmark::Counter(static_cast<double>(unavailable), benchmark::Counter::kDefaults);
}

void admin_request_session(benchmark::State& state) {
  static const std::string cookie = login_cookie(session_server().port);
  const std::string request = "GET /api/v1/status/zozi-diz-listeners HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                              cookie + "\r\n\r\n";
  run_requests(state, session_server().port, request);
}
BENCHMARK(admin_request_session)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void admin_request_passwordless(benchmark::State& state) {
  run_requests(state, passwordless_server().port,
               "GET /api/v1/status/zozi-diz-listeners HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(admin_request_passwordless)->Threads(1)->Threads(4)->UseRealTime();

void admin_request_embedded_file(benchmark::State& state) {
  run_requests(state, passwordless_server().port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}
BENCHMARK(admin_request_embedded_file)->Threads(1)->Threads(4)->UseRealTime();

// A first visit: the page shell and every other embedded file, one after
// another on a kept-alive connection per thread (page loads and MB per s).
void embedded_ui_page_load(benchmark::State& state) {
  std::vector<std::string> requests;
  for (const auto& file : admin::embedded_ui_files()) {
    requests.push_back("GET " + std::string(file.path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  const int fd = connect_to(passwordless_server().port);
  std::string buffer;
  double bytes = 0;
  for (auto _ : state) {
    for (const auto& request : requests) {
      if (round_trip(fd, request, buffer) != 200) {
        state.SkipWithError("a file was not served");
        break;
      }
      bytes += static_cast<double>(buffer.size());
    }
  }
  ::close(fd);
  state.counters["page_loads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["files"] = static_cast<double>(requests.size());
}
BENCHMARK(embedded_ui_page_load)->Threads(1)->Threads(8)->UseRealTime();

// Login and logout in turn; the hash is the cheapest Argon2id, so the time is
// the service's: the window, the slots, the pool hop, the session store.
void admin_login(benchmark::State& state) {
  auto& server = session_server();
  const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(server.port) + "\r\n";
  const std::string body = R"({"username":"bench","password":"bench-pass"})";
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  const int fd = connect_to(server.port);
  std::string buffer;
  for (auto _ : state) {
    if (round_trip(fd, login, buffer) != 200) {
      state.SkipWithError("login refused");
      break;
    }
    const auto at = buffer.find("brellix_admin_session=");
    const std::string cookie = buffer.substr(at, buffer.find(';', at) - at);
    const auto csrf_at = buffer.find("\"csrfToken\":\"") + 13;
    const std::string logout = "POST /api/v1/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "Cookie: " + cookie +
                               "\r\nx-brellix-csrf: " + buffer.substr(csrf_at, 64) + "\r\nContent-Length: 0\r\n\r\n";
    round_trip(fd, logout, buffer);
  }
  ::close(fd);
  state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(admin_login)->UseRealTime();

// Full TLS handshakes per second from a remote peer (stood in for through
// the peer-address seam), each followed by one request.
void admin_tls(benchmark::State& state) {
  static AdminUnderTest server(true, [] {
    auto store = std::make_shared<effects::AdminCertificateStore>();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto made = effects::make_certificate("admin.example", now + 3600);
    std::vector<effects::LoadedAdminCertificate> certificates;
    certificates.push_back(*effects::load_admin_certificate("admin.example", made.chain, made.key));
    effects::install_admin_certificates(*store, std::move(certificates), "admin.example");
    store->https_wanted = true;
    return store;
  }(), [](const admin::Endpoint& peer) {
    return admin::Endpoint(boost::asio::ip::make_address("203.0.113.9"), peer.port());
  });
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: admin.example\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    const int fd = connect_to(server.port);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "admin.example");
    if (SSL_connect(ssl) != 1) {
      state.SkipWithError("handshake failed");
      SSL_free(ssl);
      ::close(fd);
      break;
    }
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char chunk[4096];
    while (SSL_read(ssl, chunk, sizeof chunk) > 0) {
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }
  SSL_CTX_free(context);
  state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(admin_tls)->UseRealTime();

}  // namespace

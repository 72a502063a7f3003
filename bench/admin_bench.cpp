// The administration service in process over loopback: session requests
// over kept-alive connections with 1, 4 and 16 clients (requests per second,
// p99 and 503 answers), the password-less local administrator's GET, an
// embedded file, a first visit's files (embedded_ui_page_load), the login (password hashing at its cheapest, so the
// service's own work shows), and TLS handshakes per second.
#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "admin/serving/embedded_files.h"
#include "admin_served.h"
#include "testkit/throwaway_certificate.h"

namespace brellix {
namespace {

using bench::AdminUnderTest;
using bench::connect_to;
using bench::round_trip;
using Clock = std::chrono::steady_clock;

std::string login_cookie(std::uint16_t port) { return bench::log_in(port).cookie; }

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
  const double p99 = bench::percentile(std::move(latencies), 0.99);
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
// the peer-address override), each followed by one request.
void admin_tls(benchmark::State& state) {
  static AdminUnderTest server(true, [] {
    auto store = std::make_shared<features::AdminCertificateStore>();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    auto made = features::make_certificate("admin.example", now + 3600);
    std::vector<features::LoadedAdminCertificate> certificates;
    certificates.push_back(*features::load_admin_certificate("admin.example", made.chain, made.key));
    features::install_admin_certificates(*store, std::move(certificates), "admin.example");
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
}  // namespace brellix

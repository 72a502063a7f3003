// The administration service served in process over loopback for the
// benchmarks: the full router (authentication layer, family revision layer,
// the route families a benchmark adds) on a scheduler of its own, a stored
// credential, and a raw HTTP/1.1 client on kept-alive sockets.
// One AdminUnderTest per benchmark fixture; its client functions are safe on
// any thread, each socket used by one thread at a time.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/access/auth.h"
#include "admin/http/server.h"
#include "admin/routes.h"
#include "admin/serving/listener.h"
#include "features/administration/admin_certificates.h"
#include "listener/sockets.h"
#include "persistence/accounts/hot_connections.h"
#include "persistence/migrations.h"
#include "runtime/scheduler.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"

namespace brellix::bench {

using BenchClock = std::chrono::steady_clock;

// One served administration service with a stored credential ("bench",
// "bench-pass"). `families` adds route families to the assembled router; it
// runs once the database and the scheduler exist.
struct AdminUnderTest {
  using Families = std::function<admin::http::Router(AdminUnderTest&)>;

  std::filesystem::path root;
  persistence::MainDatabase database;
  std::optional<persistence::AttachedPool> pool;
  std::unique_ptr<runtime::Scheduler> scheduler;
  admin::AdminAccessCells cells;
  std::shared_ptr<admin::AdminAuthState> auth;
  std::optional<runtime::WatchSender<bool>> stop;
  std::uint16_t port = 0;

  AdminUnderTest(bool password, std::shared_ptr<features::AdminCertificateStore> https = nullptr,
                 admin::PeerAddressOverride peer_override = {}, Families families = {}) {
    root = std::filesystem::temp_directory_path() / ("brellix-admin-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(BenchClock::now().time_since_epoch().count()));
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
    auto assembled =
        admin::assemble_admin_routes(auth, families ? families(*this) : admin::http::Router{}, std::move(main));
    if (!https) https = std::make_shared<features::AdminCertificateStore>();
    auto source = admin::new_admin_listener(std::move(*acceptor), cells.access, https, std::move(peer_override));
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

inline int connect_to(std::uint16_t port) {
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

// One request on a kept-alive connection; the status, 0 when it broke. The
// whole answer is left in `buffer`.
inline unsigned round_trip(int fd, const std::string& request, std::string& buffer) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t wrote = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return 0;
    sent += static_cast<std::size_t>(wrote);
  }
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

// A logged-in administrator: the session cookie ("name=value") and the CSRF
// token that state-changing requests carry.
struct AdminSession {
  std::string cookie;
  std::string csrf;
};

inline AdminSession log_in(std::uint16_t port) {
  const std::string body = R"({"username":"bench","password":"bench-pass"})";
  const std::string request = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1:" +
                              std::to_string(port) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = connect_to(port);
  std::string answer;
  round_trip(fd, request, answer);
  ::close(fd);
  AdminSession session;
  const auto at = answer.find("brellix_admin_session=");
  if (at != std::string::npos) session.cookie = answer.substr(at, answer.find(';', at) - at);
  const auto csrf_at = answer.find("\"csrfToken\":\"");
  if (csrf_at != std::string::npos) session.csrf = answer.substr(csrf_at + 13, answer.find('"', csrf_at + 13) - csrf_at - 13);
  return session;
}

// The value at `fraction` (0.5, 0.99) of sorted samples; 0 when empty.
inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()));
  return samples[std::min(samples.size() - 1, index)];
}

}  // namespace brellix::bench

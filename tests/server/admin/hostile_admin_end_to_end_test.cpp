// The built program's administration service against requests that try to
// get past its authentication or to hold what the process needs: every GET
// route of the running router asked without a session in every request
// target form, and idle loopback connections by the thousand under a low
// limit on open files.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <set>

#include "admin/http/router.h"
#include "entry/run_server.h"
#include "server/admin/admin_http_support.h"
#include "server/admin/router_table.h"
#include "testkit/serve_fixture.h"
#include "settings/store/admin_access.h"
#include "support/password_hash.h"
#include "testkit/manual_control_signals.h"
#include "testkit/wait.h"

namespace brellix::testing {
namespace {

using admin::testing::Answer;
using admin::testing::ask;

class ServeHostileAdminTest : public ServeFixture {
 protected:
  // The GET routes of the router the server assembles on this data root,
  // read from its own table: the server runs once in this process, shows
  // its router and stops.
  std::vector<std::string> get_routes() {
    runtime::Scheduler scheduler;
    entry::ServeOptions options;
    options.data_root = root_;
    options.admin_bind = *entry::parse_socket_address("127.0.0.1:0");
    options.admin_bind_text = "127.0.0.1:0";
    std::vector<std::string> routes;
    entry::RunServerEnvironment environment;
    environment.scheduler = &scheduler;
    environment.control_signals = std::make_shared<brellix::testing::ManualControlSignals>();
    environment.on_admin_routes = [&routes](std::shared_ptr<const admin::http::Router> router) {
      for (const auto& listing : admin::http::RouterTable::of(*router)) {
        if (std::find(listing.methods.begin(), listing.methods.end(), "GET") != listing.methods.end()) {
          routes.push_back(listing.pattern);
        }
      }
    };
    environment.on_serving = [](const std::string&, runtime::ShutdownSignal shutdown,
                                std::shared_ptr<platform::RestartRequest>) { shutdown.raise(); };
    auto code = scheduler.block_on(entry::run_server(options, environment));
    EXPECT_TRUE(code && *code == 0);
    scheduler.stop();
    return routes;
  }
  void store_password() { store_operator_credential(settings::AdminExposure::Loopback); }
  // Waits until the service answers (the port listens before the routes
  // are assembled).
  bool wait_serving() {
    return brellix::testing::wait_until([this] { return ask(admin_port_, "GET", "/api/v1/auth/session").status == 200; },
                                        std::chrono::seconds(15), std::chrono::milliseconds(50));
  }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(admin_port_) + "\r\n"; }

  std::uint16_t admin_port_ = free_loopback_port();
};

// The forms a request target may take, each with the answer it gets: the
// origin and absolute forms name the route, the others reach no route.
struct TargetForm {
  std::string_view name;
  std::string (*target)(const std::string& path, std::uint16_t port);
  bool names_route;
  unsigned status;  // when it names no route
};
const TargetForm kForms[] = {
    {"origin", [](const std::string& p, std::uint16_t) { return p; }, true, 0},
    {"absolute", [](const std::string& p, std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + p; },
     true, 0},
    {"absolute, upper-case scheme",
     [](const std::string& p, std::uint16_t port) { return "HTTP://127.0.0.1:" + std::to_string(port) + p; }, true, 0},
    {"no leading slash", [](const std::string& p, std::uint16_t) { return p.substr(1); }, false, 400},
    {"no leading slash, query", [](const std::string& p, std::uint16_t) { return p.substr(1) + "?x=/"; }, false, 400},
    {"dot segment first", [](const std::string& p, std::uint16_t) { return "." + p; }, false, 400},
    {"encoded slash first", [](const std::string& p, std::uint16_t) { return "%2F" + p.substr(1); }, false, 400},
    {"scheme-like prefix", [](const std::string& p, std::uint16_t) { return "x/y://z" + p; }, false, 400},
    {"double slash", [](const std::string& p, std::uint16_t) { return "/" + p; }, false, 404},
    {"encoded slash after the first", [](const std::string& p, std::uint16_t) { return "/%2F" + p.substr(1); }, false,
     404},
    {"upper case", [](const std::string& p, std::uint16_t) {
       std::string upper = p;
       std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
       return upper;
     },
     false, 404},
};

TEST_F(ServeHostileAdminTest, NoRequestTargetFormReachesAGetRouteWithoutASession) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  auto routes = get_routes();
  // The table is the server's whole API, not a handful of routes.
  ASSERT_GT(routes.size(), 60u);
  for (std::string_view known : {"/api/v1/admin/users/registered", "/api/v1/admin/bans", "/api/v1/status",
                                 "/api/v1/logs/stream", "/api/v1/admin/users/{id}/points"}) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), known), routes.end()) << known;
  }
  store_password();
  log_ = logs_.path() / "serve.log";
  const int server = serve_admin(admin_port_, log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_serving()) << server_log();

  const std::regex parameter(R"(\{[^}]*\})");
  for (const auto& pattern : routes) {
    const std::string path = std::regex_replace(pattern, parameter, "1");
    const bool exempt = path == "/api/v1/auth/session";
    for (const auto& form : kForms) {
      for (std::string_view method : {"GET", "HEAD"}) {
        const Answer answer = ask(admin_port_, method, form.target(path, admin_port_));
        unsigned expected = form.status;
        if (form.names_route) expected = exempt && method == "GET" ? 200 : 401;
        // A route that answers where it should not may be a stream that
        // never ends: the sweep stops at the first.
        ASSERT_FALSE(answer.status == 200 && expected != 200)
            << method << " " << form.target(path, admin_port_) << " (" << form.name << ") reached its route";
        EXPECT_EQ(answer.status, expected) << method << " " << form.target(path, admin_port_) << " (" << form.name
                                           << ")\n" << answer.body;
        if (exempt && expected == 200) {
          EXPECT_NE(answer.body.find(R"("authenticated":false)"), std::string::npos) << answer.body;
        }
      }
    }
  }
  // "*" names no path: it is never exempt.
  EXPECT_EQ(ask(admin_port_, "GET", "*").status, 401u);

  // With a session the forms that name a route reach it, the others still
  // reach none.
  auto login = ask(admin_port_, "POST", "/api/v1/auth/login", origin() + "Content-Type: application/json\r\n",
                   R"({"username":"operator","password":"operator-pass"})");
  ASSERT_EQ(login.status, 200u) << login.body;
  const auto set_cookie = login.header("Set-Cookie");
  ASSERT_TRUE(set_cookie);
  const std::string cookie = "Cookie: " + set_cookie->substr(0, set_cookie->find(';')) + "\r\n";
  for (const auto& form : kForms) {
    const std::string target = form.target("/api/v1/admin/users/registered", admin_port_);
    const Answer answer = ask(admin_port_, "GET", target, cookie);
    EXPECT_EQ(answer.status, form.names_route ? 200u : form.status) << target << "\n" << answer.body;
    if (form.names_route) {
      EXPECT_NE(answer.body.find("\"boss\""), std::string::npos) << target << "\n" << answer.body;
    }
  }
  stop_server(server);
}

// A socket connected to the loopback port, or -1; a connect the server's
// full queue leaves waiting gives up after a second.
int connect_idle(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServeHostileAdminTest, IdleLoopbackConnectionsLeaveDescriptorsForEveryoneElse) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  // This process holds the idle connections: its own soft limit goes up.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "hard limit on open files too low";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // The server starts with a soft limit of 512 under a hard limit of 1,024.
  log_ = logs_.path() / "serve.log";
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto spawned = platform::spawn_child(
      {"/bin/sh", "-c", "ulimit -S -n 512 && ulimit -H -n 1024 && exec \"$0\" \"$@\"", program_.string(), "serve",
       "--data-root", root_.string(), "--admin-bind", "127.0.0.1:" + std::to_string(admin_port_), "--shutdown-path",
       "/stop"},
      fd);
  ::close(fd);
  ASSERT_TRUE(spawned);
  const int server = *spawned;
  children_.push_back(server);
  ASSERT_TRUE(wait_accepting()) << server_log();
  ASSERT_TRUE(wait_serving()) << server_log();

  // The soft limit went up to the hard one, and one line says so once the
  // server serves.
  const std::string_view line = "BRELLIX_OPEN_FILE_LIMIT limit=1024\n";
  (void)brellix::testing::wait_until([&] { return server_log().find(line) != std::string::npos; },
                                     std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_NE(server_log().find(line), std::string::npos) << server_log();
  const std::string limits = read_file("/proc/" + std::to_string(server) + "/limits");
  EXPECT_TRUE(std::regex_search(limits, std::regex(R"(Max open files +1024 +1024)"))) << limits;

  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int socket = connect_idle(admin_port_);
    if (socket >= 0) idle.push_back(socket);
  }
  // The server still has descriptors for an OpenNap login.
  {
    ServeClient boss(port_);
    EXPECT_TRUE(logged_in(boss, "boss bosspass1 6699 \"e2e-client 1.0\" 7"));
  }
  for (const int socket : idle) ::close(socket);

  // Once the idle connections are gone the administration answers again.
  EXPECT_TRUE(brellix::testing::wait_until([this] { return ask(admin_port_, "GET", "/").status == 200; },
                                           std::chrono::seconds(5), std::chrono::milliseconds(50)))
      << server_log();
  EXPECT_EQ(server_log().find("Too many open files"), std::string::npos) << server_log();
  EXPECT_EQ(ask(admin_port_, "POST", "/stop", origin()).status, 204u);
  EXPECT_EQ(wait_exit(server), 0) << server_log();
  children_.clear();
}

// Connections from one loopback source address to the administration port,
// each left idle or with a request head that never ends; closed with the
// object.
class HeldConnections {
 public:
  HeldConnections(const std::string& source, std::uint16_t port, int count, std::string_view written) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      timeval limit{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        break;
      }
      if (!written.empty()) (void)::send(fd, written.data(), written.size(), MSG_NOSIGNAL);
    }
  }
  ~HeldConnections() {
    for (int fd : fds_) ::close(fd);
  }
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

 private:
  std::vector<int> fds_;
};

// Idle sockets, unfinished request heads and open event streams, from one
// address or spread over several, more in all than the loopback side's 256
// places: the operator's requests from another address, and from the
// attacker's own, are answered all the same, each within two seconds, and
// the events socket opens.
struct HeldAttack {
  std::string_view name;
  int sources;
  int per_source;
  std::string_view written;
  bool own_answered;  // the attacker's own address still has a connection waiting to give way
};
constexpr HeldAttack kHeldAttacks[] = {
    {"one address, idle", 1, 300, "", true},
    {"ten addresses, idle", 10, 30, "", true},
    {"five addresses, unfinished heads", 5, 60, "GET /api/v1/auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\n", true},
    {"one address, event streams", 1, 300, "GET /api/v1/logs/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
};

TEST_F(ServeHostileAdminTest, HeldConnectionsFromSomeAddressesNeverSilenceTheOperator) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  // This process holds the attackers' sockets, the server (which inherits
  // the limit) their other ends.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "hard limit on open files too low";
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  log_ = logs_.path() / "serve.log";
  const int server = serve_admin(admin_port_, log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_serving()) << server_log();
  const std::string request = "GET /api/v1/auth/session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
                              "\r\nConnection: close\r\n\r\n";
  int attack = 0;
  for (const auto& held : kHeldAttacks) {
    ++attack;
    std::vector<std::unique_ptr<HeldConnections>> attackers;
    std::vector<std::string> sources;
    for (int i = 1; i <= held.sources; ++i) {
      sources.push_back("127.40." + std::to_string(attack) + "." + std::to_string(i));
      attackers.push_back(std::make_unique<HeldConnections>(sources.back(), admin_port_, held.per_source, held.written));
    }
    std::vector<std::string> operators{"127.0.0.1", "127.41.0.1"};
    if (held.own_answered) operators.push_back(sources.front());
    for (const auto& from : operators) {
      const char* operator_source = from.c_str();
      for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = admin::testing::parse_answer(
            admin::testing::http_exchange(admin_port_, request, std::chrono::seconds(2), operator_source));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(answer.status, 200u) << held.name << ", from " << operator_source;
        EXPECT_LT(took, std::chrono::seconds(2)) << held.name << ", from " << operator_source;
      }
    }
    if (!held.own_answered) {
      // An address whose share is all taken by answers under way gets no
      // more: its new connection is closed unanswered.
      const auto refused = admin::testing::parse_answer(
          admin::testing::http_exchange(admin_port_, request, std::chrono::seconds(2), sources.front().c_str()));
      EXPECT_EQ(refused.status, 0u) << held.name;
    }
    // The events socket opens too.
    const std::string open = "GET /api/v1/events/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1:" +
                             std::to_string(admin_port_) + "\r\n\r\n";
    const auto opened = admin::testing::parse_answer(
        admin::testing::http_exchange(admin_port_, open, std::chrono::milliseconds(1500)));
    EXPECT_EQ(opened.status, 101u) << held.name;
  }
  EXPECT_NE(server_log().find("BRELLIX_ADMIN_CONNECTIONS_CLOSED waiting="), std::string::npos) << server_log();
  stop_server(server);
}

// Without an administrator password, loopback requests pass as the local
// administrator: only while their Host names this machine as a URL reads
// it, and a WebSocket open only from the service's own Origin, however its
// Upgrade field lists the protocols.
TEST_F(ServeHostileAdminTest, TheLocalAdministratorsHostAndTheEventSocketsOriginAreReadOneWay) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  log_ = logs_.path() / "serve.log";
  const int server = serve_admin(admin_port_, log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_serving()) << server_log();
  const std::string port = std::to_string(admin_port_);

  struct HostCase {
    std::string host;
    unsigned status;
  };
  const HostCase hosts[] = {
      {"127.0.0.1:" + port, 200}, {"[::1]:" + port, 200},        {"localhost:" + port, 200},
      {"[::1].evil.example", 401}, {"[::1].evil.example:" + port, 401}, {"[127.0.0.1]x", 401},
  };
  for (const auto& item : hosts) {
    const auto answer = admin::testing::parse_answer(admin::testing::http_exchange(
        admin_port_, "GET /api/v1/admin/bans HTTP/1.1\r\nHost: " + item.host + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(answer.status, item.status) << item.host << "\n" << answer.body;
  }

  struct UpgradeCase {
    std::string_view upgrade;
    std::string_view origin;
    unsigned status;
  };
  const std::string own = "http://127.0.0.1:" + port;
  const UpgradeCase upgrades[] = {
      {"websocket", "http://evil.example", 403},      {"h2c, websocket", "http://evil.example", 403},
      {"websocket, h2c", "http://evil.example", 403}, {"WebSocket", "http://evil.example", 403},
      {"h2c, websocket", own, 101},
  };
  for (const auto& item : upgrades) {
    const std::string request = "GET /api/v1/events/ws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nConnection: Upgrade\r\nUpgrade: " + std::string(item.upgrade) +
                                "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Origin: " + std::string(item.origin) + "\r\n\r\n";
    const auto answer = admin::testing::parse_answer(
        admin::testing::http_exchange(admin_port_, request, std::chrono::milliseconds(1500)));
    EXPECT_EQ(answer.status, item.status) << item.upgrade << " from " << item.origin;
  }
  stop_server(server);
}

// Thirty wrong administrator passwords from ten addresses, a few more in a
// row, then the right one from a fresh address: it waits at most for its
// turn among the others, and passes.
TEST_F(ServeHostileAdminTest, WrongPasswordsFromManyAddressesDelayTheRightOneButNeverRefuseIt) {
  prepare_data_root();
  if (HasFatalFailure()) return;
  store_password();
  log_ = logs_.path() / "serve.log";
  const int server = serve_admin(admin_port_, log_);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(wait_serving()) << server_log();
  const auto attempt = [this](const std::string& source, std::string_view password) {
    const std::string body = R"({"username":"operator","password":")" + std::string(password) + "\"}";
    const std::string request = "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
                                "\r\nConnection: close\r\n" + origin() +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    return admin::testing::parse_answer(
        admin::testing::http_exchange(admin_port_, request, std::chrono::seconds(35), source.c_str()));
  };
  for (int address = 1; address <= 10; ++address) {
    for (int guess = 0; guess < 3; ++guess) {
      const auto answer = attempt("127.45.0." + std::to_string(address), "guess-" + std::to_string(guess));
      ASSERT_EQ(answer.status, 401u) << address << "/" << guess << "\n" << answer.body;
    }
  }
  for (int address = 1; address <= 2; ++address) {
    EXPECT_EQ(attempt("127.45.1." + std::to_string(address), "paced").status, 401u);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto right = attempt("127.45.2.1", "operator-pass");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(right.status, 200u) << right.body;
  EXPECT_TRUE(right.header("Set-Cookie")) << right.head;
  EXPECT_LT(took, std::chrono::seconds(5));
  stop_server(server);
}

}  // namespace
}  // namespace brellix::testing

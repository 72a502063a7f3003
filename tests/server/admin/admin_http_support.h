// Helpers of the administration service tests: one raw HTTP exchange over
// loopback, the parts of an answer, and a serve loop run on a scheduler of
// its own over a real loopback listener.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "admin/access/access.h"
#include "admin/access/auth.h"
#include "admin/http/server.h"
#include "admin/serving/listener.h"
#include "features/administration/admin_certificates.h"
#include "listener/sockets.h"
#include "runtime/scheduler.h"
#include "runtime/watch.h"

namespace brellix::admin::testing {

namespace asio = boost::asio;

// Sends `request` and reads until the server closes (or `limit` passes);
// from the loopback address `source`.
inline std::string http_exchange(std::uint16_t port, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(10),
                            const char* source = "127.0.0.1") {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::tcp::v4(), error);
  if (!error) socket.bind({asio::ip::make_address(source), 0}, error);
  if (!error) socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  if (error) return {};
  asio::write(socket, asio::buffer(request), error);
  timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>((limit.count() % 1000) * 1000)};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

struct Answer {
  unsigned status = 0;
  std::string head;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos && http::equal_ignoring_ascii_case(line.substr(0, colon), name)) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
      at = end;
    }
    return std::nullopt;
  }
};

inline Answer parse_answer(const std::string& raw) {
  Answer answer;
  const auto split = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, split);
  if (split != std::string::npos) answer.body = raw.substr(split + 4);
  if (raw.size() > 12) answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  return answer;
}

// A request closing its connection: method, target, extra header lines
// (each ending in CR LF) and a body.
inline Answer ask(std::uint16_t port, std::string_view method, std::string_view target, std::string headers = {},
                  std::string body = {}) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "POST" || method == "PUT") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  return parse_answer(http_exchange(port, request));
}

// The header lines of a logged-in operator: the session cookie and the CSRF
// header, each ending in CR LF; none when the login (its answer in `answer`)
// is refused or names no token.
struct OperatorHeaders {
  std::string cookie;
  std::string csrf;
};
inline std::optional<OperatorHeaders> log_in_operator(std::uint16_t port, const std::string& origin,
                                                      std::string credentials, Answer& answer) {
  answer = ask(port, "POST", "/api/v1/auth/login", origin + "Content-Type: application/json\r\n",
               std::move(credentials));
  const auto set_cookie = answer.header("Set-Cookie");
  const auto at = answer.body.find("\"csrfToken\":\"");
  if (answer.status != 200 || !set_cookie || at == std::string::npos) return std::nullopt;
  return OperatorHeaders{"Cookie: " + set_cookie->substr(0, set_cookie->find(';')) + "\r\n",
                         "x-brellix-csrf: " + answer.body.substr(at + 13, 64) + "\r\n"};
}

// A serve loop over a loopback listener on a port of its own; stopped and
// joined when the object goes.
class ServedHandler {
 public:
  ServedHandler(std::shared_ptr<const http::Router> router, http::Handler handler,
                AdminExposure exposure = AdminExposure::Loopback, PeerAddressOverride peer_override = {},
                std::shared_ptr<features::AdminCertificateStore> https = nullptr, http::ServeLimits limits = {},
                AdminListenerLimits listener_limits = {})
      : scheduler_(runtime::Scheduler::Options{2, {}}) {
    auto acceptor = listener::bind_listener_socket(scheduler_.executor(),
                                                   settings::SocketEndpoint{settings::IpAddress::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(acceptor);
    port_ = acceptor->local_endpoint().port();
    cells_ = new_admin_access_cells(false, exposure, acceptor->local_endpoint());
    if (!https) https = std::make_shared<features::AdminCertificateStore>();
    https_ = https;
    auto source = new_admin_listener(std::move(*acceptor), cells_.access, https, std::move(peer_override), listener_limits);
    auto [sender, receiver] = runtime::make_watch(false);
    stop_.emplace(std::move(sender));
    auto [abort_sender, abort] = runtime::make_watch(false);
    abort_.emplace(std::move(abort_sender));
    // On a strand, as the server runs it: the waits inside race their branches.
    asio::co_spawn(asio::make_strand(scheduler_.executor()),
                   http::serve(source, router, handler, receiver, limits, std::move(abort)),
                   [done = ended_](std::exception_ptr) { done->set_value(); });
  }
  ~ServedHandler() { stop(); }
  // Stops the loop as the administration service does: no new connection,
  // the open ones get `kStopGrace` to end, then whatever is still open (an
  // event stream whose next write waits on a manual clock nobody moves) is
  // cancelled. Answers whether the loop ended within `limit`.
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!stop_) return stopped_;
    stop_->send(true);
    auto ended = ended_->get_future();
    const auto grace = std::min(limit, kStopGrace);
    if (ended.wait_for(grace) != std::future_status::ready) abort_->send(true);
    stopped_ = ended.wait_for(limit - grace) == std::future_status::ready;
    stop_.reset();
    return stopped_;
  }
  std::uint16_t port() const { return port_; }
  AdminAccessCells& cells() { return cells_; }
  runtime::Scheduler& scheduler() { return scheduler_; }

 private:
  runtime::Scheduler scheduler_;
  std::uint16_t port_ = 0;
  AdminAccessCells cells_;
  std::shared_ptr<features::AdminCertificateStore> https_;
  // What the administration service gives open requests after a stop.
  static constexpr std::chrono::milliseconds kStopGrace{2000};

  std::optional<runtime::WatchSender<bool>> stop_;
  std::optional<runtime::WatchSender<bool>> abort_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  bool stopped_ = false;
};

// `routes` served as the password-less local administrator while
// `principal` holds true; a test sets it false to see the 401s.
inline std::unique_ptr<ServedHandler> serve_as_local_admin(http::Router routes,
                                                           std::shared_ptr<std::atomic<bool>> principal) {
  auto router = std::make_shared<const http::Router>(std::move(routes));
  http::Handler handler = [router, principal](http::Request request) {
    if (principal->load()) request.extensions.insert(AuthenticatedAdmin{});
    return router->dispatch(std::move(request));
  };
  return std::make_unique<ServedHandler>(router, std::move(handler));
}

// A raw connection read until a text shows up or the time is over.
class StreamReader {
 public:
  StreamReader(std::uint16_t port, const std::string& request) : socket_(context_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket_, boost::asio::buffer(request));
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{socket_.native_handle(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      char buffer[4096];
      const ssize_t got = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      seen_.append(buffer, static_cast<std::size_t>(got));
    }
    return seen_.find(text) != std::string::npos;
  }
  const std::string& seen() const { return seen_; }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  std::string seen_;
};

inline http::Handler router_handler(std::shared_ptr<const http::Router> router) {
  return [router](http::Request request) { return router->dispatch(std::move(request)); };
}

}  // namespace brellix::admin::testing

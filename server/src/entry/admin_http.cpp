#include "entry/admin_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "listener/operation_source.h"
#include "runtime/task_set.h"

// GCC 12 reads the deallocation of Asio's recycled coroutine frames as a
// mismatch with their allocation; a false report in this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brellix::entry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::string_view kForbidden = R"({"error":"admin_request_forbidden"})";

struct Accepted {
  boost::system::error_code error;
  std::optional<listener::Socket> socket;
};

listener::OperationSource<Accepted> accept_source(listener::Acceptor& acceptor) {
  return listener::OperationSource<Accepted>([&acceptor](listener::OperationSource<Accepted>::Done done) {
    acceptor.async_accept([done = std::move(done)](const boost::system::error_code& error, listener::Socket socket) {
      Accepted accepted;
      accepted.error = error;
      if (!error) accepted.socket.emplace(std::move(socket));
      done(std::move(accepted));
    });
  });
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

runtime::Awaitable<void> serve_connection(listener::Socket socket, std::shared_ptr<const AdminRoutes> routes) {
  boost::system::error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  const bool loopback_peer = !ignored && is_loopback(peer.address());
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  stream.expires_after(kRequestTimeout);
  auto [read_error, read_bytes] =
      co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)read_bytes;
  if (!read_error) {
    std::optional<std::string_view> origin;
    if (auto field = request.find(http::field::origin); field != request.end()) origin = field->value();
    const AdminResponse answer =
        route_admin_request(*routes, request.method_string(), request.target(), origin, loopback_peer);
    http::response<http::string_body> response(static_cast<http::status>(answer.status), request.version());
    response.keep_alive(false);
    if (!answer.body.empty()) {
      response.set(http::field::content_type, "application/json");
      response.body() = answer.body;
    }
    response.prepare_payload();
    stream.expires_after(kRequestTimeout);
    auto [write_error, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)write_error;
    (void)written;
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
}

enum class Wake : std::uint8_t { Stop, Accepted };

}  // namespace

AdminResponse route_admin_request(const AdminRoutes& routes, std::string_view method, std::string_view target,
                                  std::optional<std::string_view> origin, bool loopback_peer) {
  if (!loopback_peer) return {403, std::string(kForbidden)};
  const std::string_view path = target.substr(0, target.find('?'));
  if (method == "GET" && path == kListenerStatusPath) return {200, routes.listeners_json()};
  if (method == "GET" && path == kWallopStatusPath) return {200, routes.wallop_json()};
  if (method == "POST" && routes.shutdown_path && path == *routes.shutdown_path) {
    if (!origin || *origin != routes.origin) return {403, std::string(kForbidden)};
    routes.request_shutdown();
    return {204, {}};
  }
  return {404, R"({"error":"not_found"})"};
}

runtime::Awaitable<std::expected<void, AdminServerError>> admin_serve_task(listener::Acceptor acceptor,
                                                                          std::shared_ptr<const AdminRoutes> routes,
                                                                          runtime::WatchReceiver<bool> stop) {
  std::expected<void, AdminServerError> outcome;
  runtime::TaskSet connections(acceptor.get_executor());
  std::optional<listener::OperationSource<Accepted>> accepting(accept_source(acceptor));
  bool running = !stop.borrow_and_update();
  while (running) {
    std::optional<Accepted> accepted;
    auto stopped = runtime::branch(stop.changed_source(), [](std::expected<void, runtime::WatchError>) -> std::optional<Wake> {
      return Wake::Stop;
    });
    auto arrived = runtime::branch(*accepting, [&accepted](Accepted item) -> std::optional<Wake> {
      accepted.emplace(std::move(item));
      return Wake::Accepted;
    });
    auto wait = runtime::select(std::move(stopped), std::move(arrived));
    const Wake wake = co_await std::move(wait);
    if (wake == Wake::Stop) {
      if (stop.borrow() || !stop.has_changed().has_value()) running = false;
      continue;
    }
    accepting.emplace(accept_source(acceptor));
    if (accepted->error) {
      if (accepted->error == asio::error::connection_aborted || accepted->error == asio::error::connection_reset) {
        continue;
      }
      outcome = std::unexpected(AdminServerError{AdminServerError::Kind::Serve, {}, {},
                                                 std::error_code(accepted->error.value(), std::system_category())});
      running = false;
      continue;
    }
    connections.spawn(serve_connection(std::move(*accepted->socket), routes));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  (void)co_await connections.join();
  co_return outcome;
}

}  // namespace brellix::entry

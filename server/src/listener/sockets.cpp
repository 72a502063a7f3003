#include "listener/sockets.h"

#include "session_command/peer_endpoint.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace brellix::listener {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kBacklog = 1024;

tcp::endpoint to_endpoint(const settings::SocketEndpoint& endpoint) {
  if (endpoint.address.family == settings::IpFamily::V4) {
    asio::ip::address_v4::bytes_type bytes{};
    std::copy_n(endpoint.address.bytes.begin(), 4, bytes.begin());
    return tcp::endpoint(asio::ip::address_v4(bytes), endpoint.port);
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::copy_n(endpoint.address.bytes.begin(), 16, bytes.begin());
  return tcp::endpoint(asio::ip::address_v6(bytes), endpoint.port);
}

int clamp_int(std::uint64_t value) { return value > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(value); }

}  // namespace

std::optional<session_command::PeerAddress> remote_peer_address(const Socket& socket) {
  boost::system::error_code error;
  auto endpoint = socket.remote_endpoint(error);
  if (error) return std::nullopt;
  return session_command::peer_address_of(endpoint);
}

std::expected<Acceptor, boost::system::error_code> bind_listener_socket(const boost::asio::any_io_executor& executor,
                                                                        const settings::SocketEndpoint& endpoint) {
  tcp::endpoint target = to_endpoint(endpoint);
  int family = target.address().is_v4() ? AF_INET : AF_INET6;
  int descriptor = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (descriptor < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  Acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.assign(target.protocol(), descriptor, error);
  if (error) {
    ::close(descriptor);
    return std::unexpected(error);
  }
  if (family == AF_INET6) acceptor.set_option(asio::ip::v6_only(true), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(target, error);
  if (!error) acceptor.listen(kBacklog, error);
  if (!error) acceptor.non_blocking(true, error);
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(error);
  }
  return acceptor;
}

std::vector<settings::SocketEndpoint> expand_ipv6_wildcard_endpoints(std::vector<settings::SocketEndpoint> endpoints,
                                                                     bool listen_ipv6) {
  if (!listen_ipv6) return endpoints;
  const std::size_t original = endpoints.size();
  settings::IpAddress any6;
  any6.family = settings::IpFamily::V6;
  for (std::size_t i = 0; i < original; ++i) {
    const auto endpoint = endpoints[i];
    if (endpoint.address.family != settings::IpFamily::V4 || !endpoint.address.is_unspecified() || endpoint.port == 0) {
      continue;
    }
    settings::SocketEndpoint twin{any6, endpoint.port};
    if (std::find(endpoints.begin(), endpoints.end(), twin) == endpoints.end()) endpoints.push_back(twin);
  }
  return endpoints;
}

std::vector<settings::IpAddress> listener_addresses(const std::vector<settings::SocketEndpoint>& endpoints,
                                                    bool listen_ipv6) {
  std::vector<settings::IpAddress> addresses;
  for (const auto& endpoint : expand_ipv6_wildcard_endpoints(endpoints, listen_ipv6)) {
    if (std::find(addresses.begin(), addresses.end(), endpoint.address) == addresses.end()) {
      addresses.push_back(endpoint.address);
    }
  }
  return addresses;
}

namespace {

boost::system::error_code keepalive_on(int fd, const settings::TcpKeepaliveSettings& keepalive) {
  int on = 1;
  int idle = clamp_int(keepalive.time_secs);
  int interval = clamp_int(keepalive.interval_secs);
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

boost::system::error_code no_delay_on(int fd) {
  int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return {};
}

}  // namespace

boost::system::error_code apply_keepalive(Socket& socket, const settings::TcpKeepaliveSettings& keepalive) {
  return keepalive_on(socket.native_handle(), keepalive);
}

boost::system::error_code apply_keepalive(Acceptor& acceptor, const settings::TcpKeepaliveSettings& keepalive) {
  return keepalive_on(acceptor.native_handle(), keepalive);
}

boost::system::error_code apply_no_delay(Socket& socket) { return no_delay_on(socket.native_handle()); }

boost::system::error_code apply_no_delay(Acceptor& acceptor) { return no_delay_on(acceptor.native_handle()); }

runtime::Awaitable<std::expected<Socket, DialError>> dial_outbound(std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::expected<Socket, DialError> result(std::unexpect, DialError{asio::error::host_not_found,
                                                                   "could not resolve to any address"});
  tcp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  auto [resolve_error, entries] = co_await std::move(resolving);
  if (!resolve_error) {
    for (const auto& entry : entries) {
      Socket socket(executor);
      auto connecting = socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      auto [connect_error] = co_await std::move(connecting);
      if (!connect_error) {
        (void)apply_no_delay(socket);  // only slower without it
        result = std::move(socket);
        break;
      }
      result = std::unexpected(DialError{connect_error, connect_error.message()});
    }
  } else if (resolve_error != asio::error::host_not_found && resolve_error != asio::error::host_not_found_try_again &&
             resolve_error != asio::error::no_data) {
    result = std::unexpected(DialError{resolve_error, resolve_error.message()});
  }
  co_return result;
}

}  // namespace brellix::listener

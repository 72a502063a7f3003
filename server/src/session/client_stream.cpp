#include "session/client_stream.h"
#include "session/plain_tcp_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "session_command/peer_endpoint.h"

namespace brellix::session {

namespace asio = boost::asio;

PlainTcpStream::PlainTcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code error;
  if (socket_.is_open()) socket_.non_blocking(true, error);
}

void PlainTcpStream::start_read(std::span<std::byte> into, Completion done) {
  socket_.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
}

std::size_t PlainTcpStream::try_write(std::span<const std::uint8_t> bytes) {
  boost::system::error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return 0;
  std::size_t written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  return error ? 0 : written;
}

void PlainTcpStream::start_write(std::span<const std::uint8_t> bytes, Completion done) {
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
}

int PlainTcpStream::direct_write_socket() {
  return socket_.is_open() ? static_cast<int>(socket_.native_handle()) : -1;
}

void PlainTcpStream::start_wait_readable(std::function<void(const boost::system::error_code&)> done) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(done));
}

void PlainTcpStream::start_wait_readable_held(std::shared_ptr<void> owner, HeldWaitDone done) {
  socket_.async_wait(asio::socket_base::wait_read,
                     [owner = std::move(owner), done](const boost::system::error_code& error) { done(owner, error); });
}

std::size_t PlainTcpStream::read_now(std::span<std::byte> into, boost::system::error_code& error) {
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return 0;
  return socket_.read_some(asio::buffer(into.data(), into.size()), error);
}

void PlainTcpStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void PlainTcpStream::shutdown_and_close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

std::optional<session_command::PeerAddress> PlainTcpStream::peer_address() const {
  boost::system::error_code error;
  auto endpoint = socket_.remote_endpoint(error);
  if (error) return std::nullopt;
  return session_command::peer_address_of(endpoint);
}

std::optional<session_command::PeerAddress> PlainTcpStream::local_address() const {
  boost::system::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  if (error) return std::nullopt;
  return session_command::peer_address_of(endpoint);
}

std::unique_ptr<ClientStream> make_plain_tcp_stream(const boost::asio::any_io_executor& executor,
                                                    int native_socket) {
  boost::system::error_code error;
  asio::ip::tcp::socket socket(executor);
  // The family only chooses the protocol object; the handle keeps its own.
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  bool v6 = ::getsockname(native_socket, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
            storage.ss_family == AF_INET6;
  socket.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), native_socket, error);
  if (error) ::close(native_socket);
  return std::make_unique<PlainTcpStream>(std::move(socket));
}

StreamFailure classify_read_error(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == asio::error::connection_reset) return StreamFailure::PeerClosed;
  return StreamFailure::Io;
}

StreamFailure classify_write_error(const boost::system::error_code& error) {
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::broken_pipe) {
    return StreamFailure::PeerClosed;
  }
  return StreamFailure::Io;
}

}  // namespace brellix::session

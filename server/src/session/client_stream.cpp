#include "session/client_stream.h"
#include "session/plain_tcp_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "session_command/peer_endpoint.h"

namespace brellix::session {

namespace asio = boost::asio;

template <typename Socket>
BasicPlainTcpStream<Socket>::BasicPlainTcpStream(Socket socket) : socket_(std::move(socket)) {
  boost::system::error_code error;
  // A socket the listener accepted is non-blocking already: no second ioctl.
  if (socket_.is_open() && !socket_.non_blocking()) socket_.non_blocking(true, error);
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::start_read(std::span<std::byte> into, Completion done) {
  socket_.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
}

template <typename Socket>
std::size_t BasicPlainTcpStream<Socket>::try_write(std::span<const std::uint8_t> bytes) {
  boost::system::error_code error;
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return 0;
  std::size_t written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  return error ? 0 : written;
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::start_write(std::span<const std::uint8_t> bytes, Completion done) {
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
}

template <typename Socket>
int BasicPlainTcpStream<Socket>::direct_write_socket() {
  return socket_.is_open() ? static_cast<int>(socket_.native_handle()) : -1;
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::start_wait_readable(std::function<void(const boost::system::error_code&)> done) {
  socket_.async_wait(asio::socket_base::wait_read, std::move(done));
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::start_wait_readable_held(std::shared_ptr<void> owner, HeldWaitDone done) {
  socket_.async_wait(asio::socket_base::wait_read,
                     [owner = std::move(owner), done](const boost::system::error_code& error) { done(owner, error); });
}

template <typename Socket>
std::size_t BasicPlainTcpStream<Socket>::read_now(std::span<std::byte> into, boost::system::error_code& error) {
  error.clear();
  if (!socket_.non_blocking()) socket_.non_blocking(true, error);
  if (error) return 0;
  return socket_.read_some(asio::buffer(into.data(), into.size()), error);
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

template <typename Socket>
void BasicPlainTcpStream<Socket>::shutdown_and_close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

template <typename Socket>
std::optional<session_command::PeerAddress> BasicPlainTcpStream<Socket>::peer_address() const {
  boost::system::error_code error;
  auto endpoint = socket_.remote_endpoint(error);
  if (error) return std::nullopt;
  return session_command::peer_address_of(endpoint);
}

template <typename Socket>
std::optional<session_command::PeerAddress> BasicPlainTcpStream<Socket>::local_address() const {
  boost::system::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  if (error) return std::nullopt;
  return session_command::peer_address_of(endpoint);
}

namespace {

// Reach the implementation a socket object keeps for its service, as the
// socket's own converting move does; that move needs one executor type to
// convert to the other, and a polymorphic executor does not convert back.
struct AnySocketImpl : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) { return socket.*(&AnySocketImpl::impl_); }
};
struct WorkerSocketImpl : WorkerTcpSocket {
  static auto& of(WorkerTcpSocket& socket) { return socket.*(&WorkerSocketImpl::impl_); }
};

}  // namespace

std::optional<WorkerTcpSocket> take_worker_socket(asio::ip::tcp::socket& socket) {
  const auto* executor = socket.get_executor().target<WorkerSocketExecutor>();
  if (!executor) return std::nullopt;
  WorkerTcpSocket worker(*executor);
  auto& from = AnySocketImpl::of(socket);
  auto& to = WorkerSocketImpl::of(worker);
  // One context, so one service and one reactor: the descriptor's
  // registration moves over as it is.
  if (&from.get_service() != &to.get_service()) return std::nullopt;
  to.get_service().move_assign(to.get_implementation(), from.get_service(), from.get_implementation());
  return worker;
}

template class BasicPlainTcpStream<asio::ip::tcp::socket>;
template class BasicPlainTcpStream<WorkerTcpSocket>;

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

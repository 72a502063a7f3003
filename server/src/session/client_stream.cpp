#include "session/client_stream.h"
#include "session/plain_tcp_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "session_command/peer_endpoint.h"

namespace brellix::session {

namespace {

namespace asio = boost::asio;

class PlainTcpStream final : public ClientStream {
 public:
  explicit PlainTcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void start_read(std::span<std::byte> into, Completion done) override {
    socket_.async_read_some(asio::buffer(into.data(), into.size()), std::move(done));
  }

  std::size_t try_write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code error;
    if (!socket_.non_blocking()) socket_.non_blocking(true, error);
    if (error) return 0;
    std::size_t written = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), error);
    return error ? 0 : written;
  }
  void start_write(std::span<const std::uint8_t> bytes, Completion done) override {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
  }

  int direct_write_socket() override { return socket_.is_open() ? static_cast<int>(socket_.native_handle()) : -1; }

  bool waits_for_readable() const override { return true; }
  void start_wait_readable(std::function<void(const boost::system::error_code&)> done) override {
    socket_.async_wait(asio::socket_base::wait_read, std::move(done));
  }
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override {
    if (!socket_.non_blocking()) socket_.non_blocking(true, error);
    if (error) return 0;
    return socket_.read_some(asio::buffer(into.data(), into.size()), error);
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void shutdown_and_close() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // A connected socket's two ends never change: each is asked of the
  // kernel once, when first wanted.
  std::optional<session_command::PeerAddress> peer_address() const override {
    if (!peer_) {
      boost::system::error_code error;
      auto endpoint = socket_.remote_endpoint(error);
      if (error) return std::nullopt;
      peer_ = session_command::peer_address_of(endpoint);
    }
    return peer_;
  }

  std::optional<session_command::PeerAddress> local_address() const override {
    if (!local_) {
      boost::system::error_code error;
      auto endpoint = socket_.local_endpoint(error);
      if (error) return std::nullopt;
      local_ = session_command::peer_address_of(endpoint);
    }
    return local_;
  }

 private:
  asio::ip::tcp::socket socket_;
  mutable std::optional<session_command::PeerAddress> peer_;
  mutable std::optional<session_command::PeerAddress> local_;
};

}  // namespace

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
  if (error) {
    ::close(native_socket);
  } else {
    // The stream's own reads and writes never wait: set once, here, rather
    // than by the first of them.
    socket.non_blocking(true, error);
  }
  return std::make_unique<PlainTcpStream>(std::move(socket));
}

std::shared_ptr<ClientStream> make_plain_tcp_stream(asio::ip::tcp::socket socket) {
  // The stream's own reads and writes never wait: set once, here, rather
  // than by the first of them.
  boost::system::error_code error;
  socket.non_blocking(true, error);
  return std::make_shared<PlainTcpStream>(std::move(socket));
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

#include "session/client_stream.h"
#include "session/plain_tcp_stream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/write.hpp>

#include <new>
#include <type_traits>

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

namespace {

namespace asio_detail = boost::asio::detail;

// A readiness wait that reads in the step that finds the socket readable,
// queued with the socket's reactor as the reactor's own reads are. A socket
// waited on with async_wait costs a system call at each wait (the reactor
// re-registers the descriptor, so that bytes which came before the wait
// still end it); a read needs none when the last read found the socket
// empty and nothing came since, which the reactor tracks for every
// descriptor it watches. The step's Drained says the socket was emptied.
// The reactor runs the step under its lock for the descriptor and completes
// the wait on the thread that runs the socket's context, not through the
// socket's executor: the step and `done` take only the reader's own lock.
class ReadWhenReadableOp final : public asio_detail::reactor_op {
 public:
  using Allocator = boost::asio::recycling_allocator<ReadWhenReadableOp>;
  using Room = runtime::ReadableStream::ReadyWaitRoom;

  // In `room` when one is given, else in a block of its own; the
  // completion function says which.
  static ReadWhenReadableOp* make(std::shared_ptr<void> owner, Room* room,
                                  const runtime::ReadableStream::ReadyCalls& calls) {
    if (room != nullptr) {
      return new (static_cast<void*>(room->bytes))
          ReadWhenReadableOp(std::move(owner), calls, &ReadWhenReadableOp::complete<true>);
    }
    Allocator allocator;
    ReadWhenReadableOp* memory = allocator.allocate(1);
    return new (memory) ReadWhenReadableOp(std::move(owner), calls, &ReadWhenReadableOp::complete<false>);
  }

 private:
  ReadWhenReadableOp(std::shared_ptr<void> owner, const runtime::ReadableStream::ReadyCalls& calls,
                     func_type complete)
      : reactor_op(boost::system::error_code(), &ReadWhenReadableOp::perform_step, complete),
        owner_(std::move(owner)),
        calls_(&calls) {}

  static status perform_step(asio_detail::reactor_op* base) {
    auto* op = static_cast<ReadWhenReadableOp*>(base);
    switch (op->calls_->step(op->owner_)) {
      case runtime::ReadableStream::ReadyRead::Waiting:
        return not_done;
      case runtime::ReadableStream::ReadyRead::Done:
        return done;
      case runtime::ReadableStream::ReadyRead::Drained:
        return done_and_exhausted;
    }
    return done;
  }

  // `context` is null when the socket's context is destroyed with the wait
  // still queued: the wait is dropped then without its completion.
  template <bool InRoom>
  static void complete(void* context, asio_detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReadWhenReadableOp*>(base);
    // Held here, the owner keeps the room of a wait made in one.
    std::shared_ptr<void> owner = std::move(op->owner_);
    const auto done = op->calls_->done;
    const boost::system::error_code error = op->ec_;
    // The memory goes back before the completion, which may start the next wait in it.
    op->~ReadWhenReadableOp();
    if constexpr (!InRoom) Allocator().deallocate(op, 1);
    if (context != nullptr) done(owner, error);
  }

  std::shared_ptr<void> owner_;
  // Lasts as long as the program.
  const runtime::ReadableStream::ReadyCalls* calls_;
};
static_assert(sizeof(ReadWhenReadableOp) <= runtime::ReadableStream::ReadyWaitRoom::kBytes &&
                  alignof(ReadWhenReadableOp) <= alignof(void*),
              "a readiness wait fits the room its owner keeps for it");

// The socket service's start of a reactor operation, which the socket object
// keeps to itself: it makes the socket non-blocking for the reactor if it
// is not, and queues the operation, or performs it at once when the reactor
// saw the descriptor readable since its last read emptied it.
template <typename Service>
struct ServiceStart : Service {
  static constexpr auto start = &ServiceStart::start_op;
};

// Reach the implementation a socket object keeps for its service, as the
// socket's own converting move does (that move needs one executor type to
// convert to the other, and a polymorphic executor does not convert back),
// and as its own operations do.
template <typename Socket>
struct SocketImpl : Socket {
  static auto& of(Socket& socket) { return socket.*(&SocketImpl::impl_); }
};

}  // namespace

template <typename Socket>
void BasicPlainTcpStream<Socket>::start_read_when_readable(std::shared_ptr<void> owner, ReadyWaitRoom* room,
                                                           const ReadyCalls& calls) {
  auto& impl = SocketImpl<Socket>::of(socket_);
  auto& service = impl.get_service();
  using Service = std::remove_reference_t<decltype(service)>;
  static_assert(std::is_base_of_v<asio_detail::reactive_socket_service_base, Service>,
                "plain streams read through the reactor's own socket service");
  auto* op = ReadWhenReadableOp::make(std::move(owner), room, calls);
  (service.*ServiceStart<Service>::start)(impl.get_implementation(), asio_detail::reactor::read_op, op, false, true,
                                          false);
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

std::optional<WorkerTcpSocket> take_worker_socket(asio::ip::tcp::socket& socket) {
  const auto* executor = socket.get_executor().target<WorkerSocketExecutor>();
  if (!executor) return std::nullopt;
  WorkerTcpSocket worker(*executor);
  auto& from = SocketImpl<asio::ip::tcp::socket>::of(socket);
  auto& to = SocketImpl<WorkerTcpSocket>::of(worker);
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

// A plain client stream over a socket object that already belongs to the
// executor that will run the session: it stays registered with that
// executor's reactor as it is, with no handle given up and taken back.
// Used by the listener, which wraps it with its linger hold in one block
// (see listener/gated_stream.h); one session task owns it.
// A socket of one of the scheduler's worker contexts is kept with that
// worker's executor as it is (one word), not in a polymorphic executor
// (seven): every idle connection keeps its socket for as long as it lasts.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "session/client_stream.h"

namespace brellix::session {

template <typename Socket>
class BasicPlainTcpStream : public ClientStream {
 public:
  // Sets the socket non-blocking unless it already is (the listener's are):
  // the stream's own reads and writes never wait.
  explicit BasicPlainTcpStream(Socket socket);

  void start_read(std::span<std::byte> into, Completion done) override;
  std::size_t try_write(std::span<const std::uint8_t> bytes) override;
  void start_write(std::span<const std::uint8_t> bytes, Completion done) override;
  int direct_write_socket() override;
  bool waits_for_readable() const override { return true; }
  void start_read_when_readable(std::shared_ptr<void> owner, ReadyWaitRoom* room, const ReadyCalls& calls) override;
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override;
  void close() override;
  void shutdown_and_close() override;
  // Asked of the kernel at each call, not kept: the session asks for each
  // once, when its context is built, and a copy kept here would cost every
  // idle connection its room for as long as it lives.
  std::optional<session_command::PeerAddress> peer_address() const override;
  std::optional<session_command::PeerAddress> local_address() const override;

 private:
  Socket socket_;
};

// A worker context's executor, in the form the scheduler hands its
// workers' executors out in.
using WorkerSocketExecutor = boost::asio::io_context::executor_type;
using WorkerTcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, WorkerSocketExecutor>;

using PlainTcpStream = BasicPlainTcpStream<boost::asio::ip::tcp::socket>;
using WorkerTcpStream = BasicPlainTcpStream<WorkerTcpSocket>;

extern template class BasicPlainTcpStream<boost::asio::ip::tcp::socket>;
extern template class BasicPlainTcpStream<WorkerTcpSocket>;

// The same open socket, still registered with its reactor as it was, now
// with its worker's executor as it is: when `socket`'s executor is a worker
// context's executor in that form. Otherwise nothing, and `socket` is left
// as it was. The executor is the same one either way: completions run
// where they ran before.
std::optional<WorkerTcpSocket> take_worker_socket(boost::asio::ip::tcp::socket& socket);

}  // namespace brellix::session

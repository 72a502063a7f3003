// A plain client stream over a socket object that already belongs to the
// executor that will run the session: it stays registered with that
// executor's reactor as it is, with no handle given up and taken back.
// Used by the listener, which wraps it with its linger hold in one block
// (see listener/gated_stream.h); one session task owns it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "session/client_stream.h"

namespace brellix::session {

class PlainTcpStream : public ClientStream {
 public:
  // Sets the socket non-blocking once, here: the stream's own reads and
  // writes never wait.
  explicit PlainTcpStream(boost::asio::ip::tcp::socket socket);

  void start_read(std::span<std::byte> into, Completion done) override;
  std::size_t try_write(std::span<const std::uint8_t> bytes) override;
  void start_write(std::span<const std::uint8_t> bytes, Completion done) override;
  int direct_write_socket() override;
  bool waits_for_readable() const override { return true; }
  void start_wait_readable(std::function<void(const boost::system::error_code&)> done) override;
  void start_wait_readable_held(std::shared_ptr<void> owner, HeldWaitDone done) override;
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override;
  void close() override;
  void shutdown_and_close() override;
  // Asked of the kernel at each call, not kept: the session asks for each
  // once, when its context is built, and a copy kept here would cost every
  // idle connection its room for as long as it lives.
  std::optional<session_command::PeerAddress> peer_address() const override;
  std::optional<session_command::PeerAddress> local_address() const override;

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace brellix::session

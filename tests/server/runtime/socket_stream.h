// A TCP socket as the stream a buffered reader reads, in either of the two
// forms a session's stream takes: plain asynchronous reads (a TLS stream),
// or a wait until the socket is readable followed by a read that does not
// wait (a plain socket). Counts the reads that do not wait. The socket
// outlives the stream; used by one test at a time.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <span>

#include "runtime/buffered_reader.h"

namespace brellix::testing {

class SocketStream final : public runtime::ReadableStream {
 public:
  enum class Form { Reads, Readiness };

  SocketStream(boost::asio::ip::tcp::socket& socket, Form form) : socket_(&socket), form_(form) {
    if (form == Form::Readiness) socket.non_blocking(true);
  }

  void start_read(std::span<std::byte> into, Completion done) override {
    socket_->async_read_some(boost::asio::buffer(into.data(), into.size()), std::move(done));
  }
  bool waits_for_readable() const override { return form_ == Form::Readiness; }
  void start_wait_readable(WaitCompletion done) override {
    socket_->async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(done));
  }
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override {
    ++reads_now_;
    return socket_->read_some(boost::asio::buffer(into.data(), into.size()), error);
  }

  int reads_now() const { return reads_now_.load(); }

 private:
  boost::asio::ip::tcp::socket* socket_;
  Form form_;
  std::atomic<int> reads_now_{0};
};

}  // namespace brellix::testing

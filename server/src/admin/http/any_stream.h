// The byte stream of one administration connection, plain TCP or TLS over
// TCP, behind one type: the serve loop's HTTP reads and writes and the
// WebSocket of an upgraded connection are compiled once for both kinds of
// connection, not once per stream type. Only the wrapped stream's own read,
// write and teardown are compiled per kind (any_stream.cpp).
// Like the stream it wraps: one read and one write may be under way at once,
// started from the connection's own task. Included by the serve loop only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "admin/http/connection.h"

namespace brellix::admin::http {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // The caller's completion handler, erased, with the caller's executor kept
  // as an I/O executor: the wrapped stream's operations post to it, which the
  // erased handler's own executor type does not allow. Allocator and
  // cancellation are the caller's.
  template <typename Signature>
  struct Completion {
    using executor_type = boost::asio::any_io_executor;
    using allocator_type = typename boost::asio::any_completion_handler<Signature>::allocator_type;
    using cancellation_slot_type = boost::asio::cancellation_slot;

    executor_type get_executor() const noexcept { return executor; }
    allocator_type get_allocator() const noexcept { return handler.get_allocator(); }
    cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
    template <typename... Args>
    void operator()(Args&&... args) {
      std::move(handler)(std::forward<Args>(args)...);
    }

    boost::asio::any_completion_handler<Signature> handler;
    executor_type executor;
  };
  using IoHandler = Completion<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = Completion<void(boost::system::error_code)>;

  // As many buffers as one read or write hands on; a longer sequence is read
  // or written in part, as a read_some or write_some may be. The socket's own
  // gather limit is the same.
  static constexpr std::size_t kMaxBuffers = 64;

  // The wrapped stream; its read and write each take the first `count`
  // buffers of their slots, which stay put while the operation runs.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual bool tls() const = 0;
    virtual void read_some(std::size_t count, IoHandler handler) = 0;
    virtual void write_some(std::size_t count, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;

    std::array<boost::asio::mutable_buffer, kMaxBuffers> read_slots;
    std::array<boost::asio::const_buffer, kMaxBuffers> write_slots;
  };

  explicit AnyStream(std::unique_ptr<PlainStream> stream);
  explicit AnyStream(std::unique_ptr<TlsStream> stream);
  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream() = default;

  executor_type get_executor() { return impl_->tcp().get_executor(); }
  bool tls() const { return impl_->tls(); }

  // The TCP stream beneath (beneath the TLS layer, if any): its timeouts
  // bound every read and write, and closing it ends the connection. Named as
  // a layered stream's next layer, so that the lowest layer of this stream
  // and of a WebSocket over it is this TCP stream.
  boost::beast::tcp_stream& next_layer() { return impl_->tcp(); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& sequence) {
          const std::size_t count = gather(sequence, impl_->read_slots);
          impl_->read_some(count, completion<IoHandler>(std::move(handler)));
        },
        token, buffers);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& sequence) {
          const std::size_t count = gather(sequence, impl_->write_slots);
          impl_->write_some(count, completion<IoHandler>(std::move(handler)));
        },
        token, buffers);
  }

  // The WebSocket's closing handshake over this stream ends in the wrapped
  // stream's own teardown (for TLS, its shutdown first).
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.impl_->teardown(role, stream.completion<TeardownHandler>(std::forward<Handler>(handler)));
  }

 private:
  template <typename Erased, typename Handler>
  Erased completion(Handler&& handler) {
    executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
    return Erased{{std::forward<Handler>(handler)}, std::move(executor)};
  }

  template <typename Sequence, typename Buffer>
  static std::size_t gather(const Sequence& sequence, std::array<Buffer, kMaxBuffers>& slots) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(sequence), end = boost::asio::buffer_sequence_end(sequence);
         it != end && count < kMaxBuffers; ++it) {
      slots[count++] = Buffer(*it);
    }
    return count;
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace brellix::admin::http

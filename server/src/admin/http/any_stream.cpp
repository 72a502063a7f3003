#include "admin/http/any_stream.h"

#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <span>
#include <type_traits>

namespace brellix::admin::http {
namespace {

namespace beast = boost::beast;

PlainStream& tcp_of(PlainStream& stream) { return stream; }
PlainStream& tcp_of(TlsStream& stream) { return stream.next_layer(); }

template <typename Stream>
class StreamImpl final : public AnyStream::Impl {
 public:
  explicit StreamImpl(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  beast::tcp_stream& tcp() override { return tcp_of(*stream_); }
  bool tls() const override { return std::is_same_v<Stream, TlsStream>; }

  void read_some(std::size_t count, AnyStream::IoHandler handler) override {
    stream_->async_read_some(std::span<const boost::asio::mutable_buffer>(read_slots.data(), count),
                             std::move(handler));
  }
  void write_some(std::size_t count, AnyStream::IoHandler handler) override {
    stream_->async_write_some(std::span<const boost::asio::const_buffer>(write_slots.data(), count),
                              std::move(handler));
  }
  void teardown(beast::role_type role, AnyStream::TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, *stream_, std::move(handler));
  }

 private:
  std::unique_ptr<Stream> stream_;
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<PlainStream> stream)
    : impl_(std::make_unique<StreamImpl<PlainStream>>(std::move(stream))) {}

AnyStream::AnyStream(std::unique_ptr<TlsStream> stream)
    : impl_(std::make_unique<StreamImpl<TlsStream>>(std::move(stream))) {}

}  // namespace brellix::admin::http

#include "open_nap_tls/tls_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "open_nap_tls/tls_config_impl.h"
#include "session_command/peer_endpoint.h"

namespace brellix::open_nap_tls {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long a detached close waits for the peer's side of the TLS shutdown.
constexpr std::chrono::seconds kCloseNotifyLimit{1};

// Owned jointly by the stream object and every operation in flight, so a
// completion never outlives what it touches.
struct State {
  State(asio::strand<asio::any_io_executor> s, tcp::socket socket, asio::ssl::context& context)
      : strand(std::move(s)), stream(std::move(socket), context) {}

  asio::strand<asio::any_io_executor> strand;
  asio::ssl::stream<tcp::socket> stream;
  std::optional<tcp::endpoint> peer;
  std::optional<tcp::endpoint> local;
  std::shared_ptr<const TlsServerConfig> keep_config;
  // Decrypted bytes the engine holds, noted on the strand after every
  // handshake and read, so other threads never touch the engine.
  std::atomic<std::size_t> pending{0};

  void note_pending() { pending.store(static_cast<std::size_t>(std::max(0, SSL_pending(stream.native_handle())))); }

  void close_socket() {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

class TlsStream final : public ServerTlsStream {
 public:
  TlsStream(std::shared_ptr<State> state, std::shared_ptr<DetachedCloseGate> gate)
      : state_(std::move(state)),
        gate_(std::move(gate)),
        hold_(make_linger_hold([state = state_] {
          asio::post(state->strand, [state] { state->close_socket(); });
        })) {}

  ~TlsStream() override { close(); }

  std::shared_ptr<LingerHold> linger_hold() const override { return hold_; }

  void start_handshake(std::function<void(const boost::system::error_code&)> done) override {
    auto state = state_;
    asio::post(state->strand, [state, done = std::move(done)]() mutable {
      state->stream.async_handshake(asio::ssl::stream_base::server,
                                    asio::bind_executor(state->strand, [state, done = std::move(done)](
                                                                           const boost::system::error_code& error) {
                                      state->note_pending();
                                      done(error);
                                    }));
    });
  }

  void start_read(std::span<std::byte> into, Completion done) override {
    auto state = state_;
    asio::post(state->strand, [state, into, done = std::move(done)]() mutable {
      state->stream.async_read_some(asio::buffer(into.data(), into.size()),
                                    asio::bind_executor(state->strand, [state, done = std::move(done)](
                                                                           const boost::system::error_code& error,
                                                                           std::size_t bytes) {
                                      state->note_pending();
                                      done(error, bytes);
                                    }));
    });
  }

  void start_write(std::span<const std::uint8_t> bytes, Completion done) override {
    auto state = state_;
    asio::post(state->strand, [state, bytes, done = std::move(done)]() mutable {
      asio::async_write(state->stream, asio::buffer(bytes.data(), bytes.size()),
                        asio::bind_executor(state->strand, [state, done = std::move(done)](
                                                               const boost::system::error_code& error,
                                                               std::size_t written) { done(error, written); }));
    });
  }

  std::size_t decrypted_unread() const override { return state_->pending.load(); }

  void close() override {
    hold_->close_once([this] {
      auto state = state_;
      asio::post(state->strand, [state] { state->close_socket(); });
    });
  }

  void shutdown_and_close() override {
    hold_->close_once([this] { shut_down(); });
  }

  std::optional<session_command::PeerAddress> peer_address() const override {
    if (!state_->peer) return std::nullopt;
    return session_command::peer_address_of(*state_->peer);
  }

  std::optional<session_command::PeerAddress> local_address() const override {
    if (!state_->local) return std::nullopt;
    return session_command::peer_address_of(*state_->local);
  }

 private:
  // Sends close_notify in a detached close when the gate has room.
  void shut_down() {
    std::optional<DetachedCloseGate::Ticket> ticket;
    if (gate_) ticket = gate_->try_enter();
    auto state = state_;
    if (!ticket) {
      asio::post(state->strand, [state] { state->close_socket(); });
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(state->strand, kCloseNotifyLimit);
    auto shared_ticket = std::make_shared<DetachedCloseGate::Ticket>(std::move(*ticket));
    asio::post(state->strand, [state, timer, shared_ticket] {
      timer->async_wait([state, shared_ticket](const boost::system::error_code&) { state->close_socket(); });
      state->stream.async_shutdown(asio::bind_executor(state->strand, [state, timer, shared_ticket](
                                                                          const boost::system::error_code&) {
        timer->cancel();
        state->close_socket();
      }));
    });
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<DetachedCloseGate> gate_;
  std::shared_ptr<LingerHold> hold_;
};

}  // namespace

std::unique_ptr<ServerTlsStream> make_server_tls_stream(const boost::asio::any_io_executor& executor,
                                                        int native_socket, std::shared_ptr<const TlsServerConfig> configuration,
                                                        std::shared_ptr<DetachedCloseGate> gate) {
  auto strand = asio::make_strand(executor);
  tcp::socket socket(strand);
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  bool v6 = ::getsockname(native_socket, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
            storage.ss_family == AF_INET6;
  boost::system::error_code error;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), native_socket, error);
  if (error) ::close(native_socket);
  auto state = std::make_shared<State>(strand, std::move(socket), configuration->context());
  state->keep_config = std::move(configuration);
  boost::system::error_code ignored;
  auto peer = state->stream.lowest_layer().remote_endpoint(ignored);
  if (!ignored) state->peer = peer;
  auto local = state->stream.lowest_layer().local_endpoint(ignored);
  if (!ignored) state->local = local;
  return std::make_unique<TlsStream>(std::move(state), std::move(gate));
}

std::string describe_tls_error(const boost::system::error_code& error) {
  if (error.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    if (reason != nullptr) return reason;
  }
  if (error == asio::ssl::error::stream_truncated) return "stream truncated";
  return error.message();
}

}  // namespace brellix::open_nap_tls

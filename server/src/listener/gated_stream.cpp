#include "listener/gated_stream.h"

#include "session/plain_tcp_stream.h"

namespace brellix::listener {

namespace {

// The plain stream and its hold's handle in one block: an idle session
// keeps its stream for as long as it lives. Every close goes through the
// hold, so that a stream the hold closed (or admitted to the gate) is not
// closed twice.
template <typename Plain>
class HeldStream final : public Plain {
 public:
  template <typename Socket>
  explicit HeldStream(Socket socket) : Plain(std::move(socket)) {}
  ~HeldStream() override { close(); }

  void set_hold(std::shared_ptr<open_nap_tls::LingerHold> hold) { hold_ = std::move(hold); }

  // The hold closes the stream only once the session has returned, so its
  // socket outlives every direct write.
  void close() override {
    hold_->close_once([this] { Plain::close(); });
  }
  void shutdown_and_close() override {
    hold_->close_once([this] { Plain::shutdown_and_close(); });
  }

 private:
  std::shared_ptr<open_nap_tls::LingerHold> hold_;
};

// The hold's own close reaches the stream through a plain pointer, which
// fits in the close function without a block of its own: its end closes
// through the hold first, so the hold never closes the stream after the
// held stream has gone.
template <typename Plain, typename Socket>
GatedStream gate(Socket socket) {
  auto held = std::make_unique<HeldStream<Plain>>(std::move(socket));
  Plain* plain = held.get();
  auto hold = open_nap_tls::make_linger_hold([plain] { plain->Plain::close(); });
  held->set_hold(hold);
  return GatedStream{std::move(held), std::move(hold)};
}

}  // namespace

// A socket of a worker's context keeps that worker's executor as it is.
GatedStream gate_plain_stream(boost::asio::ip::tcp::socket socket) {
  if (auto worker = session::take_worker_socket(socket)) return gate<session::WorkerTcpStream>(std::move(*worker));
  return gate<session::PlainTcpStream>(std::move(socket));
}

}  // namespace brellix::listener

#include "listener/gated_stream.h"

namespace brellix::listener {

namespace {

class HeldStream final : public session::ClientStream {
 public:
  HeldStream(std::shared_ptr<session::ClientStream> inner, std::shared_ptr<open_nap_tls::LingerHold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  ~HeldStream() override { close(); }

  void start_read(std::span<std::byte> into, Completion done) override { inner_->start_read(into, std::move(done)); }
  std::size_t try_write(std::span<const std::uint8_t> bytes) override { return inner_->try_write(bytes); }
  void start_write(std::span<const std::uint8_t> bytes, Completion done) override {
    inner_->start_write(bytes, std::move(done));
  }
  // The hold closes the inner stream only once the session has returned, so
  // its socket outlives every direct write.
  int direct_write_socket() override { return inner_->direct_write_socket(); }
  std::size_t decrypted_unread() const override { return inner_->decrypted_unread(); }
  bool waits_for_readable() const override { return inner_->waits_for_readable(); }
  void start_wait_readable(std::function<void(const boost::system::error_code&)> done) override {
    inner_->start_wait_readable(std::move(done));
  }
  std::size_t read_now(std::span<std::byte> into, boost::system::error_code& error) override {
    return inner_->read_now(into, error);
  }
  void close() override {
    hold_->close_once([this] { inner_->close(); });
  }
  void shutdown_and_close() override {
    hold_->close_once([this] { inner_->shutdown_and_close(); });
  }
  std::optional<session_command::PeerAddress> peer_address() const override { return inner_->peer_address(); }
  std::optional<session_command::PeerAddress> local_address() const override { return inner_->local_address(); }

 private:
  std::shared_ptr<session::ClientStream> inner_;
  std::shared_ptr<open_nap_tls::LingerHold> hold_;
};

}  // namespace

// The hold's own close reaches the stream through a plain pointer, which
// fits in the close function without a block of its own: the held stream
// owns the stream, and its end closes through the hold first, so the hold
// never closes the stream after the held stream has gone.
GatedStream gate_plain_stream(std::shared_ptr<session::ClientStream> inner) {
  session::ClientStream* stream = inner.get();
  auto hold = std::make_shared<open_nap_tls::LingerHold>([stream] { stream->close(); });
  return GatedStream{std::make_unique<HeldStream>(std::move(inner), hold), hold};
}

}  // namespace brellix::listener

#include "listener/connection_tail.h"

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "listener/classify.h"
#include "observability/event_line.h"
#include "session/plain_tcp_stream.h"

namespace brellix::listener {

void decrement_saturating(std::atomic<std::uint64_t>& counter) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (current > 0 && !counter.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

namespace {

// A plain stream and its linger hold in one object, in a tail's block.
// Every close goes through the hold, so that a stream the hold closed (or
// admitted to the gate) is not closed twice. The session deletes it as any
// stream; its deletion closes it and leaves its destruction to the later of
// that and the tail's end.
template <typename Plain>
class BlockStream final : public Plain, public open_nap_tls::LingerHold {
 public:
  template <typename Socket>
  BlockStream(Socket socket, std::weak_ptr<ListenerConnectionTail> memory)
      : Plain(std::move(socket)), memory_(std::move(memory)) {}
  ~BlockStream() override { close(); }

  // The end of the stream, told twice: by the session's deletion of the
  // stream and by the tail's end; the second destroys the stream in place
  // and lets the block's memory go. Only the stream's own fields are read
  // after the tail has ended.
  void end_one() {
    if (ends_.fetch_add(1, std::memory_order_acq_rel) == 0) return;
    // The memory goes only once the stream has been destroyed.
    auto memory = std::move(memory_);
    this->~BlockStream();
  }

  // The hold closes the stream only once the session has returned, so its
  // socket outlives every direct write.
  void close() override {
    close_once([this] { Plain::close(); });
  }
  void shutdown_and_close() override {
    close_once([this] { Plain::shutdown_and_close(); });
  }

  // The session's `delete`: the stream is closed now and destroyed by the
  // later of this and the tail's end.
  void operator delete(BlockStream* self, std::destroying_delete_t) {
    self->close();
    self->end_one();
  }

 protected:
  void close_now() override { Plain::close(); }

 private:
  std::atomic<std::uint8_t> ends_{0};
  std::weak_ptr<ListenerConnectionTail> memory_;
};

template <typename Plain>
constexpr bool kFitsTheRoom = sizeof(BlockStream<Plain>) <= ListenerConnectionTail::kStreamBytes &&
                              alignof(BlockStream<Plain>) <= alignof(void*);

// A worker's socket, the form every connection of the scheduler has, is
// made in the block; a socket of any other executor gets blocks of its own.
using RoomStream = BlockStream<session::WorkerTcpStream>;
static_assert(kFitsTheRoom<session::WorkerTcpStream>);
// Every connection keeps its tail for as long as it lives: with the shared
// count beside it and the allocator's word, the block stays within 160
// bytes.
static_assert(sizeof(ListenerConnectionTail) + 3 * sizeof(void*) <= 160, "the connection tail outgrew its block class");
static_assert(sizeof(std::shared_ptr<open_nap_tls::LingerHold>) <= ListenerConnectionTail::kStreamBytes &&
              alignof(std::shared_ptr<open_nap_tls::LingerHold>) <= alignof(void*));

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.port() == 0 && endpoint.address().is_unspecified()) return "-";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::shared_ptr<ListenerConnectionTail> ListenerConnectionTail::make(const boost::asio::ip::tcp::endpoint& peer,
                                                                     runtime::SemaphorePermit permit,
                                                                     SharedTailParts shared) {
  return std::make_shared<ListenerConnectionTail>(peer, std::move(permit), std::move(shared));
}

// Every connection keeps one: with its shared count, the block stays within
// the allocator's 176-byte size.
static_assert(sizeof(ListenerConnectionTail) <= 19 * sizeof(void*));

ListenerConnectionTail::ListenerConnectionTail(const boost::asio::ip::tcp::endpoint& peer,
                                               runtime::SemaphorePermit permit, SharedTailParts shared)
    : permit_(std::move(permit)), shared_(std::move(shared)) {
  const auto address = peer.address();
  if (address.is_v6()) peer_scope_ = static_cast<std::uint32_t>(address.to_v6().scope_id());
}

ListenerConnectionTail::~ListenerConnectionTail() {
  static const std::shared_ptr<open_nap_tls::DetachedCloseGate> kNoGate;
  const auto& gate = gate_kept_ ? shared_->close_gate : kNoGate;
  if (room_kind_ == Room::Stream) {
    auto& stream = *std::launder(reinterpret_cast<RoomStream*>(room_));
    stream.admit(gate);
    stream.end_one();
  } else if (room_kind_ == Room::Hold) {
    auto& hold = room_hold();
    if (hold) hold->admit(gate);
    hold.~shared_ptr();
  }
  decrement_saturating(*shared_->open_connections);
  permit_.release();
}

std::shared_ptr<open_nap_tls::LingerHold>& ListenerConnectionTail::room_hold() {
  return *std::launder(reinterpret_cast<std::shared_ptr<open_nap_tls::LingerHold>*>(room_));
}

void ListenerConnectionTail::failed(const session_command::PeerAddress& peer, std::string_view what) noexcept {
  namespace ip = boost::asio::ip;
  ip::tcp::endpoint endpoint;
  if (peer.family == session_command::PeerAddress::Family::V6) {
    ip::address_v6::bytes_type bytes{};
    std::copy(peer.bytes.begin(), peer.bytes.end(), bytes.begin());
    endpoint = {ip::address_v6(bytes, peer_scope_), peer.port};
  } else {
    endpoint = {ip::address_v4({peer.bytes[0], peer.bytes[1], peer.bytes[2], peer.bytes[3]}), peer.port};
  }
  observability::write_event_line("BRELLIX_LISTENER_CONNECTION_FAILED peer={} error={}", endpoint_text(endpoint), what);
}

std::weak_ptr<HeldPermit> ListenerConnectionTail::permit_of(const std::shared_ptr<ListenerConnectionTail>& tail) {
  return std::shared_ptr<HeldPermit>(tail, &tail->permit_);
}

GatedStream ListenerConnectionTail::gate_plain_stream(const std::shared_ptr<ListenerConnectionTail>& tail,
                                                      boost::asio::ip::tcp::socket socket) {
  if (tail->room_kind_ == Room::Empty) {
    if (auto worker = session::take_worker_socket(socket)) {
      auto* stream = ::new (static_cast<void*>(tail->room_)) RoomStream(std::move(*worker), tail);
      tail->room_kind_ = Room::Stream;
      return GatedStream{std::unique_ptr<session::ClientStream>(stream), nullptr};
    }
  }
  return listener::gate_plain_stream(std::move(socket));
}

void ListenerConnectionTail::keep_until_end(ClientSessionStart start) {
  // The start's gate is its listener's, which the tail reaches itself.
  gate_kept_ = start.close_gate != nullptr;
  if (!start.hold) return;
  // Only a stream not made in the block comes with a hold of its own, and
  // a connection has one stream.
  if (room_kind_ == Room::Empty) {
    ::new (static_cast<void*>(room_)) std::shared_ptr<open_nap_tls::LingerHold>(std::move(start.hold));
    room_kind_ = Room::Hold;
  } else if (room_kind_ == Room::Hold) {
    room_hold() = std::move(start.hold);
  }
}

}  // namespace brellix::listener

// The connection tail: what one admitted connection keeps until its end, and
// gives back then: the linger hold of its stream (admitted to the close
// gate), its place in the open-connection count and its permit, in that
// order. Every connection keeps one for as long as it lives, so it is one
// block: the permit and a plain client stream with its linger hold are made
// inside it rather than in blocks of their own.
// Held by the connection's task until classification returns; by a client
// session of the engine from then on, so that no frame of the connection's
// task stays while the session runs. The tail ends when its last holder lets
// it go; a plain stream made in it may outlive that end (a refused login
// lingers) and keeps the block's memory, not the tail, until it goes too.
// The pre-login slot reaches the permit through a weak handle: it keeps the
// memory, never the tail.
// Thread-safety: the permit and the hold take locks of their own; the rest is
// touched by the connection's task and the session only. The tail's end may
// run on the thread of an eviction that held the permit's handle when the
// connection ended; every part it gives back is safe there.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "listener/connection_tail_shared.h"
#include "listener/gated_stream.h"
#include "listener/permit_pool.h"
#include "open_nap_tls/close_gate.h"
#include "runtime/semaphore.h"
#include "session/context.h"
#include "session_command/peer_address.h"

namespace brellix::listener {

struct ClientSessionStart;

class ListenerConnectionTail final : public session::ConnectionTail {
 public:
  // `permit` is empty when the listener counts no permits.
  // `peer` is the unspecified endpoint when the system could not tell it;
  // the tail keeps only its IPv6 scope, which a session's peer address
  // lacks.
  static std::shared_ptr<ListenerConnectionTail> make(const boost::asio::ip::tcp::endpoint& peer,
                                                      runtime::SemaphorePermit permit,
                                                      SharedTailParts shared);

  ListenerConnectionTail(const boost::asio::ip::tcp::endpoint& peer, runtime::SemaphorePermit permit,
                         SharedTailParts shared);
  ListenerConnectionTail(const ListenerConnectionTail&) = delete;
  ListenerConnectionTail& operator=(const ListenerConnectionTail&) = delete;
  ~ListenerConnectionTail() override;

  // Logs what escaped the connection's task, with its peer: the address
  // the connection was accepted with (the unspecified one when none was
  // told), with the scope the tail was made with.
  void failed(const session_command::PeerAddress& peer, std::string_view what) noexcept override;
  void failed(const std::optional<session_command::PeerAddress>& peer, std::string_view what) noexcept {
    failed(peer.value_or(session_command::PeerAddress{}), what);
  }

  // The permit for the connection's pre-login slot, through which an
  // eviction may take it: a weak handle into this block.
  static std::weak_ptr<HeldPermit> permit_of(const std::shared_ptr<ListenerConnectionTail>& tail);

  // The plain client stream of `socket`, made in this block with its linger
  // hold, which this tail admits at its end; at most once per tail. The
  // answer's hold is empty: the tail keeps the stream's hold itself.
  static GatedStream gate_plain_stream(const std::shared_ptr<ListenerConnectionTail>& tail,
                                       boost::asio::ip::tcp::socket socket);

  // What the client session's connection keeps until the session has
  // returned: a stream's linger hold (when the stream was not made here) and
  // its place at the close gate, which is the listener's (the runner and the
  // session's own task are let go with the session start).
  void keep_until_end(ClientSessionStart start);

  // The room of a plain stream made in the block, with its hold.
  static constexpr std::size_t kStreamBytes = 96;

 private:
  // The small fields below take the bytes the permit's end leaves unused (a
  // member that may overlap lends its tail padding).
  [[no_unique_address]] HeldPermit permit_;
  // What `room_` holds: a plain stream made in it, with its hold, or the
  // hold of a stream not made here (a TLS stream's), or nothing. A stream
  // made here is destroyed by the later of its deletion by the session and
  // this tail's end, and keeps the block's memory (not the tail) until then.
  enum class Room : std::uint8_t { Empty, Stream, Hold };
  Room room_kind_ = Room::Empty;
  // Whether the session's start handed the connection the close gate: only
  // then is what lingers admitted to it, else closed at the tail's end.
  bool gate_kept_ : 1 = false;
  // The IPv6 scope of the peer the tail was made with (0 for any other
  // peer): the rest of the address is the session's.
  std::uint32_t peer_scope_ = 0;
  SharedTailParts shared_;
  alignas(void*) std::byte room_[kStreamBytes];

  std::shared_ptr<open_nap_tls::LingerHold>& room_hold();
};

// Counts one down, stopping at 0 (the listener's open connections and
// running listeners).
void decrement_saturating(std::atomic<std::uint64_t>& counter);

// "192.0.2.7:4000"; "-" for the unspecified endpoint.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace brellix::listener

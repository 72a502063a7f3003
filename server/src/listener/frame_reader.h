// The frame readers of an accepted connection before it is handed on: the
// first-frame reader of classification (either byte order for 920, the
// link's byte-order switch), the link-frame readers (big-endian after a 920
// switch, or the caller's order), and the whole-buffer writer of the
// negotiation replies. Each read takes exactly the bytes of one frame, never
// more, so the STARTTLS probe sees every byte a client sent early.
// Used on the connection's own task; the socket belongs to it.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "protocol/frame.h"
#include "runtime/clock.h"
#include "runtime/select.h"
#include "runtime/watch.h"
#include "session/close_reason.h"

namespace brellix::listener {

using Socket = boost::asio::ip::tcp::socket;

// The first frame of a connection: type, payload, and its raw bytes
// (header and payload) as they arrived.
struct FirstFrame {
  protocol::Message message;
  std::vector<std::uint8_t> raw;
};

// The first frame, or PeerClosed, Io, Rejected(Framing), LoginTimeout (the
// deadline) or Shutdown (the stop signal turned true or lost its sender;
// checked first on every wake).
runtime::Awaitable<std::expected<FirstFrame, session::SessionCloseReason>> read_first_frame(
    // kept alive by: the connection task, which owns the socket and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
    Socket& socket, std::size_t max_payload, std::size_t max_buffered, runtime::Clock& clock,
    // kept alive by: the caller, which owns the channel end and awaits this call
    runtime::SteadyTime deadline, runtime::WatchReceiver<bool>& stop);

struct LinkReadFailure {
  bool timed_out = false;
  session::SessionCloseReason reason = session::close::Io;  // when not timed out
};

// One big-endian link frame: Rejected(Framing) for a length above
// `max_payload` (no payload byte is read), Io for a read failure or an end
// of stream, or timed out.
// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<std::expected<protocol::Message, LinkReadFailure>> read_link_frame(Socket& socket,
                                                                                      std::size_t max_payload,
                                                                                      // kept alive by: the scheduler or the test that owns the clock
                                                                                      runtime::Clock& clock,
                                                                                      runtime::SteadyTime deadline);

// How a link session's read ended: a frame, the deadline, the end of the
// stream, another read error, or a length above the maximum payload (no
// payload byte is read then).
enum class LinkSessionRead : std::uint8_t { Frame, TimedOut, PeerClosed, Io, TooLong };

struct LinkSessionFrame {
  LinkSessionRead outcome = LinkSessionRead::Io;
  protocol::Message message;  // Frame only
};

// One link frame in the given byte order. A payload read only in part is
// overwritten with zeros before its buffer goes.
// kept alive by: the connection task, which owns the socket and awaits this call
runtime::Awaitable<LinkSessionFrame> read_link_session_frame(Socket& socket, bool big_endian,
                                                             // kept alive by: the scheduler or the test that owns the clock
                                                             std::size_t max_payload, runtime::Clock& clock,
                                                             runtime::SteadyTime deadline);

// Writes the whole buffer before the deadline; Shutdown on the stop signal,
// LoginTimeout on the deadline, PeerClosed or Io on a write error.
runtime::Awaitable<std::expected<void, session::SessionCloseReason>> write_all(
    // kept alive by: the connection task, which owns the socket and awaits this call; the scheduler's clock or the test's manual clock, which outlives every task
    Socket& socket, std::span<const std::uint8_t> bytes, runtime::Clock& clock, runtime::SteadyTime deadline,
    // kept alive by: the caller, which owns the channel end and awaits this call
    runtime::WatchReceiver<bool>& stop);

// Adds with saturation at the largest value; a null counter is skipped.
void add_saturating(const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::uint64_t amount);

}  // namespace brellix::listener
